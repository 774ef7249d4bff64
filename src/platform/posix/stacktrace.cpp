#include "platform/stacktrace.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <fmt/format.h>

namespace kryvane::platform {

namespace {

std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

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
  std::string name = mangled.empty() ? "??" : demangled(mangled.c_str());
  return name + offset + " (" + module + ")";
}

// libbacktrace (GCC's, from libgcc-dev) reads the program's own symbol
// table and debug information, or those of the file its .gnu_debuglink or
// build ID names: it names the frames backtrace_symbols cannot, whose
// dynamic symbol table lacks local symbols and the cold parts GCC splits
// off a function (where its exception handlers go in an optimised build).
// Made once; it caches what it reads and is never freed.
backtrace_state* symbolizer() {
  static backtrace_state* state = backtrace_create_state(
      nullptr, 1, [](void*, const char*, int) {}, nullptr);
  return state;
}

struct FrameInfo {
  std::string function;  // innermost, when the address lies in inlined code
  std::string file;
  int line = 0;
  std::string symbol;
  uintptr_t symbolStart = 0;
};

// The function, source line and symbol of a code address, as far as the
// symbol table and debug information tell; empty names when they do not.
FrameInfo describe(uintptr_t pc) {
  FrameInfo info;
  backtrace_state* state = symbolizer();
  if (state == nullptr) {
    return info;
  }
  (void)backtrace_pcinfo(
      state, pc,
      [](void* data, uintptr_t, const char* file, int line, const char* function) -> int {
        auto* fi = static_cast<FrameInfo*>(data);
        if (function != nullptr) {
          fi->function = function;
          fi->file = file != nullptr ? file : "";
          fi->line = line;
        }
        return 1;  // the innermost is enough
      },
      [](void*, const char*, int) {}, &info);
  (void)backtrace_syminfo(
      state, pc,
      [](void* data, uintptr_t, const char* name, uintptr_t value, uintptr_t) {
        auto* fi = static_cast<FrameInfo*>(data);
        if (name != nullptr) {
          fi->symbol = name;
          fi->symbolStart = value;
        }
      },
      [](void*, const char*, int) {}, &info);
  return info;
}

// "function+0xoff (module) file:line"; empty when nothing names the frame.
std::string symbolizedFrame(void* address) {
  // A return address: the call lies just before it.
  const auto pc = reinterpret_cast<uintptr_t>(address) - 1;
  FrameInfo info = describe(pc);
  if (info.function.empty() && info.symbol.empty()) {
    return {};
  }
  std::string out = demangled((info.function.empty() ? info.symbol : info.function).c_str());
  if (!info.symbol.empty() && (info.function.empty() || info.function == info.symbol)) {
    out += fmt::format("+{:#x}", pc + 1 - info.symbolStart);
  }
  Dl_info dl{};
  if (::dladdr(address, &dl) != 0 && dl.dli_fname != nullptr) {
    out += fmt::format(" ({})", dl.dli_fname);
  }
  if (!info.file.empty()) {
    out += fmt::format(" {}:{}", info.file, info.line);
  }
  return out;
}

}  // namespace

// The caller's frame is the one that holds this function's return address:
// counting from the top instead would take a sanitizer's interceptor of
// backtrace() for this function's own frame.
[[gnu::noinline]] std::string stackTrace(int skip) {
  std::array<void*, 64> frames{};
  int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  std::unique_ptr<char*, decltype(&std::free)> syms(::backtrace_symbols(frames.data(), n), &std::free);
  std::string out;
  int caller = 1;
  for (int i = 0; i < n; ++i) {
    if (frames.at(static_cast<size_t>(i)) == __builtin_return_address(0)) {
      caller = i;
      break;
    }
  }
  int first = caller + (skip > 0 ? skip : 0);
  for (int i = first; i < n; ++i) {
    void* address = frames.at(static_cast<size_t>(i));
    out += "#" + std::to_string(i - first) + " ";
    if (std::string frame = symbolizedFrame(address); !frame.empty()) {
      out += frame;
    } else if (syms) {
      out += readableFrame(syms.get()[i]);
    } else {
      out += "?? [" + std::to_string(reinterpret_cast<uintptr_t>(address)) + "]";
    }
    out += '\n';
  }
  if (!out.empty()) {
    out.pop_back();
  }
  return out;
}

}  // namespace kryvane::platform
