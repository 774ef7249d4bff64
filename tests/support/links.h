// Symbolic links for tests that plant one: std::filesystem cannot make them
// with MinGW's library (it answers "function not implemented").
#pragma once

#include <string>

namespace kryvane::testsupport {

// Makes `link` a symbolic link to the directory (or file) `target`; empty
// on success, otherwise the system's reason (Windows: CreateSymbolicLinkW,
// which needs the right to make links or developer mode).
std::string makeSymlink(const std::string& target, const std::string& link, bool directory);

}  // namespace kryvane::testsupport
