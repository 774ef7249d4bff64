// Inside the platform layer: the pieces of a path, split at this system's
// separators. The backends' files.cpp give the separators; files.cpp splits.
#pragma once

#include <string>
#include <string_view>

namespace kryvane::platform::detail {

// The characters that end a path element: "/" (Windows: "/" and "\").
std::string_view pathSeparators();
// The separator put between a directory and a name: '/' (Windows: '\').
char preferredSeparator();

// Everything before the last separator: "." when there is none, the
// separator itself when it is the first character.
std::string dirOf(const std::string& path);
// Everything after the last separator (the whole path when there is none).
std::string baseOf(const std::string& path);

}  // namespace kryvane::platform::detail
