#include "platform/process.h"

// win.h brings windows.h, which shellapi.h needs first.
#include "platform/windows/win.h"

#include <shellapi.h>

#include <algorithm>
#include <cwctype>

#include "base/text.h"
#include "platform/cmdline.h"
#include "platform/environ.h"
#include "platform/windows/win.h"

namespace kryvane::platform {

Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      return win::systemError(::GetLastError()).wrap("GetModuleFileName");
    }
    if (n < buf.size()) {
      buf.resize(n);
      return win::narrow(buf);
    }
    if (buf.size() >= 32768) {
      return Error("GetModuleFileName: path too long");
    }
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wargv == nullptr || n <= 0) {
    if (wargv != nullptr) ::LocalFree(wargv);
    return {argv, argv + argc};
  }
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    out.push_back(win::narrow(wargv[i]));
  }
  ::LocalFree(wargv);
  return out;
}

Result<bool> isInteractiveSession() {
  HANDLE raw = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw) == 0) {
    return win::systemError(::GetLastError()).wrap("OpenProcessToken");
  }
  win::Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenGroups, nullptr, 0, &size);
  if (size == 0) {
    return win::systemError(::GetLastError()).wrap("GetTokenInformation");
  }
  std::vector<unsigned char> buf(size);
  if (::GetTokenInformation(token.get(), TokenGroups, buf.data(), size, &size) == 0) {
    return win::systemError(::GetLastError()).wrap("GetTokenInformation");
  }
  unsigned char interactive[SECURITY_MAX_SID_SIZE];
  unsigned char service[SECURITY_MAX_SID_SIZE];
  DWORD isz = sizeof interactive;
  DWORD ssz = sizeof service;
  if (::CreateWellKnownSid(WinInteractiveSid, nullptr, interactive, &isz) == 0 ||
      ::CreateWellKnownSid(WinServiceSid, nullptr, service, &ssz) == 0) {
    return win::systemError(::GetLastError()).wrap("CreateWellKnownSid");
  }
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buf.data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    // The token's own array is declared with one element; it holds GroupCount.
    const SID_AND_ATTRIBUTES& g = (&groups->Groups[0])[i];
    if (::EqualSid(g.Sid, interactive) != 0) return true;
    if (::EqualSid(g.Sid, service) != 0) return false;
  }
  return false;
}

namespace {

Error exitError(DWORD code) {
  ExitStatus es;
  es.code = static_cast<int>(code);
  return Error::withPayload(es, "exit status " + std::to_string(code));
}

// "NAME=value\0...\0\0" in UTF-16, sorted by name ignoring case as
// CreateProcess expects.
std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::vector<std::wstring> entries;
  entries.reserve(env.size());
  for (const auto& e : env) {
    if (!e.empty()) entries.push_back(win::widen(e));
  }
  auto upper = [](std::wstring s) {
    std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
    return s;
  };
  std::stable_sort(entries.begin(), entries.end(), [&](const std::wstring& a, const std::wstring& b) {
    return upper(a.substr(0, a.find(L'=', 1))) < upper(b.substr(0, b.find(L'=', 1)));
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// Inheritable handles for the child: standard input from NUL, one pipe for
// both outputs.
struct ChildPipes {
  win::Handle nulIn;
  win::Handle readEnd;
  win::Handle writeEnd;
};

Result<ChildPipes> makePipes() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  ChildPipes p;
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (::CreatePipe(&r, &w, &sa, 0) == 0) {
    return win::systemError(::GetLastError()).wrap("pipe");
  }
  p.readEnd = win::Handle(r);
  p.writeEnd = win::Handle(w);
  // Only the child's end is inherited.
  ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  p.nulIn = win::Handle(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                      OPEN_EXISTING, 0, nullptr));
  if (!p.nulIn.valid()) {
    return win::systemError(::GetLastError()).wrap("open NUL");
  }
  return p;
}

// The attribute list that limits inheritance to the given handles, so that
// commands started at the same time from other threads never hold each
// other's pipes open.
class HandleList {
 public:
  explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    ok_ = ::InitializeProcThreadAttributeList(list_, 1, 0, &size) != 0;
    if (ok_) {
      ok_ = ::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                        handles_.size() * sizeof(HANDLE), nullptr, nullptr) != 0;
      initialised_ = true;
    }
  }
  ~HandleList() {
    if (initialised_) ::DeleteProcThreadAttributeList(list_);
  }
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool ok_ = false;
  bool initialised_ = false;
};

std::string readAll(HANDLE h) {
  std::string out;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (::ReadFile(h, buf, sizeof buf, &n, nullptr) == 0 || n == 0) {
      break;  // ERROR_BROKEN_PIPE: every writer is gone
    }
    out.append(buf, n);
  }
  return out;
}

CombinedOutput runCombined(const Context& ctx, const std::string& program,
                           const std::vector<std::string>& args, const std::string& workDir,
                           const std::vector<std::string>* env) {
  CombinedOutput out;
  if (ctx.done()) {
    out.err = ctx.err();
    return out;
  }
  Result<ChildPipes> pipes = makePipes();
  if (!pipes) {
    out.err = pipes.error();
    return out;
  }
  HandleList inherit({pipes->nulIn.get(), pipes->writeEnd.get()});
  if (!inherit.ok()) {
    out.err = win::systemError(::GetLastError()).wrap("exec: " + quote(program));
    return out;
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = pipes->nulIn.get();
  si.StartupInfo.hStdOutput = pipes->writeEnd.get();
  si.StartupInfo.hStdError = pipes->writeEnd.get();
  si.lpAttributeList = inherit.get();

  std::string prog = program;
  if (prog.find('/') != std::string::npos) std::replace(prog.begin(), prog.end(), '/', '\\');
  std::wstring cmdline = win::widen(windowsCommandLine(prog, args));
  std::wstring dir = win::widePath(workDir);
  std::wstring block;
  if (env != nullptr) block = environmentBlock(*env);
  PROCESS_INFORMATION pi{};
  BOOL created = ::CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, TRUE,
                                  CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                                  env != nullptr ? block.data() : nullptr, workDir.empty() ? nullptr : dir.c_str(),
                                  &si.StartupInfo, &pi);
  DWORD createErr = ::GetLastError();
  pipes->writeEnd.reset();
  pipes->nulIn.reset();
  if (created == 0) {
    out.err = win::systemError(createErr).wrap("exec: " + quote(program));
    return out;
  }
  win::Handle process(pi.hProcess);
  win::Handle thread(pi.hThread);
  {
    // Ending the context ends the process; its end closes the pipe.
    HANDLE h = process.get();
    CallbackHandle kill = ctx.onDone([h] { ::TerminateProcess(h, 1); });
    out.output = readAll(pipes->readEnd.get());
  }
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  if (ctx.done()) {
    out.err = ctx.err();
  } else if (code != 0) {
    out.err = exitError(code);
  }
  return out;
}

}  // namespace

CombinedOutput runCombinedOutput(const Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args, const std::string& workDir) {
  return runCombined(ctx, program, args, workDir, nullptr);
}

CombinedOutput runCombinedOutputEnv(const Context& ctx, const std::string& program,
                                    const std::vector<std::string>& args, const std::string& workDir,
                                    const std::vector<std::string>& env) {
  return runCombined(ctx, program, args, workDir, &env);
}

}  // namespace kryvane::platform
