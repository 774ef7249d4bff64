#include "platform/process.h"
#include "platform/pump.h"

// win.h brings windows.h, which shellapi.h needs first.
#include "platform/windows/win.h"

#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/text.h"
#include "platform/cmdline.h"
#include "platform/environ.h"
#include "platform/exec.h"
#include "platform/windows/handlewriter.h"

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

namespace {

// Whether the parent of this process is the service control manager's
// services.exe. Wine gives a service's token the Interactive group, so the
// token alone would take a service for a console program there; on Windows
// the token already answers, and a service's parent is services.exe too.
bool startedByServiceManager() {
  win::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) {
    return false;
  }
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  std::vector<PROCESSENTRY32W> all;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL ok = ::Process32FirstW(snap.get(), &pe); ok != 0; ok = ::Process32NextW(snap.get(), &pe)) {
    if (pe.th32ProcessID == self) {
      parent = pe.th32ParentProcessID;
    }
    all.push_back(pe);
  }
  for (const auto& p : all) {
    if (parent != 0 && p.th32ProcessID == parent) {
      return ::_wcsicmp(p.szExeFile, L"services.exe") == 0;
    }
  }
  return false;
}

}  // namespace

Result<bool> isInteractiveSession() {
  if (startedByServiceManager()) {
    return false;
  }
  auto buf = win::processTokenInformation(TokenGroups);
  if (!buf.ok()) {
    return buf.error();
  }
  unsigned char interactive[SECURITY_MAX_SID_SIZE];
  unsigned char service[SECURITY_MAX_SID_SIZE];
  DWORD isz = sizeof interactive;
  DWORD ssz = sizeof service;
  if (::CreateWellKnownSid(WinInteractiveSid, nullptr, interactive, &isz) == 0 ||
      ::CreateWellKnownSid(WinServiceSid, nullptr, service, &ssz) == 0) {
    return win::systemError(::GetLastError()).wrap("CreateWellKnownSid");
  }
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buf->data());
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

std::wstring upper(std::wstring_view s) {
  std::wstring out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
  return out;
}

// The variable name of "NAME=value"; a leading '=' belongs to the name (the
// per-drive directories "=C:=C:\dir").
std::wstring_view nameOf(std::wstring_view entry) { return entry.substr(0, entry.find(L'=', 1)); }

// "NAME=value\0...\0\0" in UTF-16: later entries replace earlier ones of
// the same name (names compared without regard to case, as Windows does),
// sorted by name ignoring case as CreateProcess expects.
std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::vector<std::wstring> entries;
  std::set<std::wstring> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->empty()) continue;
    std::wstring w = win::widen(*it);
    if (seen.insert(upper(nameOf(w))).second) entries.push_back(std::move(w));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const std::wstring& a, const std::wstring& b) { return upper(nameOf(a)) < upper(nameOf(b)); });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block.push_back(L'\0');
  }
  if (entries.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// A pipe whose parent end does overlapped I/O (so that a write or read can
// be abandoned when a context ends or the child is gone) and whose child
// end is an ordinary inheritable handle. Anonymous pipes cannot do
// overlapped I/O, so this is a named pipe with a unique name that admits
// exactly one client: the child end opened right here.
struct PipePair {
  win::Handle parent;
  win::Handle child;
};

Result<PipePair> makePipe(bool parentReads, DWORD bufSize = 64 * 1024) {
  static std::atomic<unsigned> serial{0};
  // Not thread_local: MinGW runs thread_local destructors after freeing
  // their storage.
  std::random_device rd;
  std::wstring name = L"\\\\.\\pipe\\kryvane-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                      std::to_wstring(serial.fetch_add(1)) + L"-" + std::to_wstring(rd());
  DWORD openMode =
      (parentReads ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
  PipePair p;
  p.parent = win::Handle(::CreateNamedPipeW(
      name.c_str(), openMode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, bufSize,
      bufSize, 0, nullptr));
  if (!p.parent.valid()) {
    return win::systemError(::GetLastError()).wrap("pipe");
  }
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  DWORD access = parentReads ? GENERIC_WRITE | FILE_READ_ATTRIBUTES : GENERIC_READ | FILE_WRITE_ATTRIBUTES;
  p.child = win::Handle(::CreateFileW(name.c_str(), access, 0, &sa, OPEN_EXISTING, 0, nullptr));
  if (!p.child.valid()) {
    // Someone else connected first: this pipe is not ours to use.
    return win::systemError(::GetLastError()).wrap("pipe");
  }
  return p;
}

Result<win::Handle> openNul(bool write) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  win::Handle h(::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                              OPEN_EXISTING, 0, nullptr));
  if (!h.valid()) {
    return win::systemError(::GetLastError()).wrap("open NUL");
  }
  return h;
}

// The attribute list that limits inheritance to the given handles, so that
// children started at the same time from other threads never hold each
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
      initialised_ = true;
      ok_ = ::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                        handles_.size() * sizeof(HANDLE), nullptr, nullptr) != 0;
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

win::Handle newEvent() { return win::Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

// One overlapped read of `from`; waits for it, or for `stop` (may be null)
// and then abandons it. The bytes read, 0 at the end of the pipe; nullopt
// when stopped with nothing read.
struct ReadOutcome {
  DWORD n = 0;
  bool end = false;
  bool stopped = false;
};

ReadOutcome readOnce(HANDLE from, HANDLE event, char* buf, DWORD size, HANDLE stop) {
  OVERLAPPED ov{};
  ov.hEvent = event;
  ReadOutcome r;
  if (::ReadFile(from, buf, size, nullptr, &ov) == 0) {
    if (::GetLastError() != ERROR_IO_PENDING) {
      r.end = true;  // ERROR_BROKEN_PIPE: every writer is gone
      return r;
    }
    std::vector<HANDLE> waits{event};
    if (stop != nullptr) waits.push_back(stop);
    DWORD w = ::WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, INFINITE);
    if (w != WAIT_OBJECT_0) {
      r.stopped = true;
      ::CancelIoEx(from, &ov);
    }
  }
  if (::GetOverlappedResult(from, &ov, &r.n, TRUE) == 0) {
    r.n = 0;
    r.end = ::GetLastError() != ERROR_OPERATION_ABORTED;
  }
  return r;
}

// Copies what arrives on `from` to `to` until the end of the pipe, or until
// `stop` is set: then only what is already there is read (at most
// pumping::drainLimit bytes). The writer is flushed at the end, so an
// unfinished last line is written.
void pump(win::Handle from, const std::shared_ptr<Writer>& to, HANDLE stop) {
  win::Handle event = newEvent();
  std::vector<char> buf(pumping::readBytes);
  bool draining = false;
  size_t drained = 0;
  for (;;) {
    if (draining) {
      DWORD avail = 0;
      if (::PeekNamedPipe(from.get(), nullptr, 0, nullptr, &avail, nullptr) == 0 || avail == 0) break;
    }
    ReadOutcome r =
        readOnce(from.get(), event.get(), buf.data(), static_cast<DWORD>(buf.size()), draining ? nullptr : stop);
    if (r.n > 0) {
      (void)to->write(std::string_view(buf.data(), r.n));
      drained += draining ? r.n : 0;
      if (drained >= pumping::drainLimit) break;
      if (!draining && !r.end && !r.stopped) pumping::gatherAfter(r.n);
    }
    if (r.end) break;
    if (r.stopped) draining = true;
  }
  (void)to->flush();
}

constexpr DWORD kOutputPipeBytes = 1U << 20U;

// What a start prepares: the child's three handles and the pumps to run.
struct Launch {
  win::Handle in, out, err;
  bool sharesConsole = false;  // an output goes straight to a console
  std::vector<std::pair<win::Handle, std::shared_ptr<Writer>>> pumps;
};

// The child's handle for one output: a file or standard stream of this
// layer directly (an inheritable duplicate), NUL for none, a pipe fed to
// the writer by a pump otherwise.
Result<win::Handle> outputHandle(Launch& l, const std::shared_ptr<Writer>& to) {
  if (to == nullptr) {
    return openNul(true);
  }
  HANDLE direct = win::writerHandle(to.get());
  HANDLE dup = nullptr;
  if (direct != nullptr && ::DuplicateHandle(::GetCurrentProcess(), direct, ::GetCurrentProcess(), &dup, 0, TRUE,
                                             DUPLICATE_SAME_ACCESS) != 0) {
    if (::GetFileType(direct) == FILE_TYPE_CHAR) l.sharesConsole = true;
    return win::Handle(dup);
  }
  // A large pipe lets a child that writes in bursts go on while this
  // process writes the last burst out.
  auto p = makePipe(true, kOutputPipeBytes);
  if (!p) {
    return p.error();
  }
  l.pumps.emplace_back(std::move(p->parent), to);
  return std::move(p->child);
}

// The job's processes end when its last handle closes: this process holds
// the only one (not inheritable), so they end with it, however it ends.
Error killOnJobClose(HANDLE job) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info) == 0) {
    return win::systemError(::GetLastError());
  }
  return {};
}

}  // namespace

int nativeExitCode(uint32_t status) { return static_cast<int>(status); }

struct Process::State {
  std::mutex waitMu;  // one wait() at a time; later ones get the result
  std::mutex mu;
  win::Handle process;  // kept open to the end, so its id is never reused meanwhile
  win::Handle job;      // the child's job object when it leads a group of its own
  bool reaped = false;  // guarded by mu
  bool waited = false;
  // Started, but without a handle to follow it by: Wine starts a Linux
  // program so (it reports neither its end nor its exit status).
  bool untracked = false;
  Error result;
  win::Handle stdinWrite;              // the parent's end of the input pipe
  win::Handle childStdin;              // the child's end, made before start
  win::Handle stopPumps = newEvent();  // set when the pumps must drain and end
  std::vector<std::thread> pumps;
};

std::unique_ptr<Process::State, Process::StateDeleter> Process::newState() {
  return std::unique_ptr<State, StateDeleter>(new State());
}

void Process::StateDeleter::operator()(State* st) const { delete st; }

bool Process::unreaped() const {
  std::lock_guard lock(st_->mu);
  return (st_->process.valid() || st_->untracked) && !st_->reaped;
}

bool Process::started() const {
  std::lock_guard lock(st_->mu);
  return st_->process.valid() || st_->untracked;
}

Error Process::openStdinPipe() {
  std::lock_guard lock(st_->mu);
  if (st_->process.valid() || st_->untracked) {
    return Error("stdin pipe after the process started");
  }
  if (st_->childStdin.valid()) {
    return Error("stdin pipe already made");
  }
  auto p = makePipe(false);
  if (!p) {
    return p.error();
  }
  st_->childStdin = std::move(p->child);
  st_->stdinWrite = std::move(p->parent);
  spec_.stdinPipe = true;
  return {};
}

namespace {

Error prepareLaunch(Launch& l, const ProcessSpec& spec, win::Handle& childStdin, win::Handle& parentStdin) {
  if (spec.stdinPipe) {
    if (!childStdin.valid()) {
      auto p = makePipe(false);
      if (!p) return p.error();
      childStdin = std::move(p->child);
      parentStdin = std::move(p->parent);
    }
    l.in = std::move(childStdin);
  } else {
    auto nul = openNul(false);
    if (!nul) return nul.error();
    l.in = std::move(*nul);
  }
  auto out = outputHandle(l, spec.stdoutTo);
  if (!out) return out.error();
  l.out = std::move(*out);
  if (spec.stderrTo != nullptr && spec.stderrTo == spec.stdoutTo && !l.pumps.empty()) {
    // One writer for both: one pipe, so the two streams keep their order.
    HANDLE dup = nullptr;
    if (::DuplicateHandle(::GetCurrentProcess(), l.out.get(), ::GetCurrentProcess(), &dup, 0, TRUE,
                          DUPLICATE_SAME_ACCESS) == 0) {
      return win::systemError(::GetLastError()).wrap("pipe");
    }
    l.err = win::Handle(dup);
    return {};
  }
  auto err = outputHandle(l, spec.stderrTo);
  if (!err) return err.error();
  l.err = std::move(*err);
  return {};
}

}  // namespace

Error Process::start() {
  std::lock_guard lock(st_->mu);
  if (st_->process.valid() || st_->untracked) {
    return Error("exec: already started");
  }
  Launch l;
  win::Handle parentStdin = std::move(st_->stdinWrite);
  if (Error e = prepareLaunch(l, spec_, st_->childStdin, parentStdin)) {
    return e;
  }
  HandleList inherit({l.in.get(), l.out.get(), l.err.get()});
  if (!inherit.ok()) {
    return win::systemError(::GetLastError()).wrap("exec: " + quote(spec_.program));
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = l.in.get();
  si.StartupInfo.hStdOutput = l.out.get();
  si.StartupInfo.hStdError = l.err.get();
  si.lpAttributeList = inherit.get();

  // A bare name is looked up in PATH's absolute folders only: left to
  // CreateProcessW, the program's own folder and the current folder would
  // come first. The program is then named to the system by its full path.
  std::string prog = spec_.program;
  if (prog.find_first_of("/\\") == std::string::npos) {
    auto resolved = lookPath(prog);
    if (!resolved.ok()) {
      return resolved.error();
    }
    prog = *resolved;
  }
  std::replace(prog.begin(), prog.end(), '/', '\\');
  std::wstring app = win::widePath(prog);
  std::wstring cmdline = win::widen(windowsCommandLine(prog, spec_.args));
  std::wstring dir = win::widePath(spec_.workDir);
  std::wstring block;
  if (spec_.env) block = environmentBlock(*spec_.env);
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  // A child that writes to this console shares it; any other gets none, so
  // that no console window is made for it.
  if (!l.sharesConsole) flags |= CREATE_NO_WINDOW;
  win::Handle job;
  if (spec_.ownGroup || spec_.endsWithParent) {
    job = win::Handle(::CreateJobObjectW(nullptr, nullptr));
    if (!job.valid()) {
      return win::systemError(::GetLastError()).wrap("exec: " + quote(spec_.program) + ": job object");
    }
    if (spec_.endsWithParent) {
      if (Error e = killOnJobClose(job.get())) {
        return e.wrap("exec: " + quote(spec_.program) + ": job object");
      }
    }
    // Suspended until it is in the job, so that none of its children escapes.
    flags |= CREATE_SUSPENDED;
    if (spec_.ownGroup) flags |= CREATE_NEW_PROCESS_GROUP;
  }
  PROCESS_INFORMATION pi{};
  BOOL created =
      ::CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags, spec_.env ? block.data() : nullptr,
                       spec_.workDir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  DWORD createErr = ::GetLastError();
  if (created == 0) {
    // parentStdin closes with this scope: the pipe goes with the failed start.
    return win::systemError(createErr).wrap("exec: " + quote(spec_.program));
  }
  win::Handle process(pi.hProcess);
  win::Handle thread(pi.hThread);
  if (job.valid() && process.valid()) {
    if (::AssignProcessToJobObject(job.get(), process.get()) == 0) {
      DWORD code = ::GetLastError();
      ::TerminateProcess(process.get(), 1);
      ::WaitForSingleObject(process.get(), INFINITE);
      return win::systemError(code).wrap("exec: " + quote(spec_.program) + ": job object");
    }
    ::ResumeThread(thread.get());
  }
  st_->process = std::move(process);
  st_->untracked = !st_->process.valid();
  st_->job = std::move(job);
  st_->stdinWrite = std::move(parentStdin);
  for (auto& [from, to] : l.pumps) {
    st_->pumps.emplace_back(pump, std::move(from), to, st_->stopPumps.get());
  }
  return {};
}

Error Process::writeStdin(const Context& ctx, std::string_view data) {
  HANDLE h = nullptr;
  HANDLE proc = nullptr;
  {
    std::lock_guard lock(st_->mu);
    h = st_->stdinWrite.get();
    proc = st_->process.get();
  }
  if (h == nullptr) {
    return Error("write to standard input: no open pipe");
  }
  win::Handle wake = newEvent();
  win::Handle done = newEvent();
  CallbackHandle onStop = ctx.onDone([w = wake.get()] { ::SetEvent(w); });
  while (!data.empty()) {
    OVERLAPPED ov{};
    ov.hEvent = done.get();
    DWORD chunk = data.size() > (1U << 20U) ? (1U << 20U) : static_cast<DWORD>(data.size());
    DWORD w = WAIT_OBJECT_0;
    if (::WriteFile(h, data.data(), chunk, nullptr, &ov) == 0) {
      if (::GetLastError() != ERROR_IO_PENDING) {
        return win::systemError(::GetLastError()).wrap("write to standard input");
      }
      std::vector<HANDLE> waits{done.get(), wake.get()};
      if (proc != nullptr) waits.push_back(proc);
      w = ::WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, INFINITE);
      if (w != WAIT_OBJECT_0) ::CancelIoEx(h, &ov);
    }
    DWORD n = 0;
    BOOL ok = ::GetOverlappedResult(h, &ov, &n, TRUE);
    DWORD code = ::GetLastError();
    data.remove_prefix(n);
    if (w == WAIT_OBJECT_0 + 1 && !data.empty()) return ctx.err();
    if (w == WAIT_OBJECT_0 + 2 && !data.empty()) return Error("write to standard input: the process has ended");
    if (ok == 0) return win::systemError(code).wrap("write to standard input");
  }
  return {};
}

Error Process::closeStdin() {
  win::Handle h;
  {
    std::lock_guard lock(st_->mu);
    h = std::move(st_->stdinWrite);
  }
  if (!h.valid()) {
    return Error("close standard input: no open pipe");
  }
  if (!h.reset()) {
    return win::systemError(::GetLastError()).wrap("close standard input");
  }
  return {};
}

Error Process::wait() {
  std::lock_guard waitLock(st_->waitMu);
  HANDLE proc = nullptr;
  {
    std::lock_guard lock(st_->mu);
    if (st_->waited) {
      return st_->result;
    }
    if (!st_->process.valid() && !st_->untracked) {
      return Error("wait: process not started");
    }
    proc = st_->process.get();
  }
  DWORD code = 0;
  if (proc != nullptr) {
    ::WaitForSingleObject(proc, INFINITE);
    if (::GetExitCodeProcess(proc, &code) == 0) {
      code = static_cast<DWORD>(-1);
    }
  }
  {
    std::lock_guard lock(st_->mu);
    st_->reaped = true;
  }
  // The outputs may still be held open by the child's own children: take
  // what is already written, then stop.
  ::SetEvent(st_->stopPumps.get());
  for (auto& t : st_->pumps) {
    t.join();
  }
  st_->pumps.clear();
  std::lock_guard lock(st_->mu);
  st_->waited = true;
  if (code != 0) {
    st_->result = exitError(code);
  }
  return st_->result;
}

Error Process::kill() {
  std::lock_guard lock(st_->mu);
  if (!st_->process.valid() && !st_->untracked) {
    return Error("kill: process not started");
  }
  if (st_->reaped) {
    return Error("kill: process already finished");
  }
  if (st_->untracked) {
    return Error("kill: the process has no handle to end it by");
  }
  if (::WaitForSingleObject(st_->process.get(), 0) == WAIT_OBJECT_0 && !st_->job.valid()) {
    return {};  // ended, not yet waited for: nothing left to end
  }
  // A killed program's exit code is 1.
  BOOL ok = st_->job.valid() ? ::TerminateJobObject(st_->job.get(), 1) : ::TerminateProcess(st_->process.get(), 1);
  if (ok == 0) {
    return win::systemError(::GetLastError()).wrap("kill");
  }
  return {};
}

}  // namespace kryvane::platform
