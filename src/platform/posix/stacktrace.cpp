#include "platform/stacktrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace kryvane::platform {

namespace {

// backtrace_symbols gives "module(mangled+0xoff) [0xaddr]"; the function
// name is demangled where it can be.
std::string readableFrame(std::string_view sym) {
  size_t open = sym.find('(');
  size_t plus = sym.find('+', open == std::string_view::npos ? 0 : open);
  size_t close = sym.find(')', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos) {
    return std::string(sym);
  }
  std::string module(sym.substr(0, open));
  size_t nameEnd = plus != std::string_view::npos && plus < close ? plus : close;
  std::string mangled(sym.substr(open + 1, nameEnd - open - 1));
  std::string offset = nameEnd < close ? std::string(sym.substr(nameEnd, close - nameEnd)) : "";
  std::string name = mangled.empty() ? "??" : mangled;
  if (!mangled.empty()) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                  &std::free);
    if (status == 0 && d) {
      name = d.get();
    }
  }
  return name + offset + " (" + module + ")";
}

}  // namespace

std::string stackTrace(int skip) {
  std::array<void*, 64> frames{};
  int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  std::unique_ptr<char*, decltype(&std::free)> syms(::backtrace_symbols(frames.data(), n), &std::free);
  std::string out;
  int first = 1 + (skip > 0 ? skip : 0);
  for (int i = first; i < n; ++i) {
    out += "#" + std::to_string(i - first) + " ";
    if (syms) {
      out += readableFrame(syms.get()[i]);
    } else {
      out += "?? [" + std::to_string(reinterpret_cast<uintptr_t>(frames.at(static_cast<size_t>(i)))) + "]";
    }
    out += '\n';
  }
  if (!out.empty()) {
    out.pop_back();
  }
  return out;
}

}  // namespace kryvane::platform
