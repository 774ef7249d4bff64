#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/environ.h"
#include "platform/posix/errno_text.h"
#include "platform/posix/fd.h"
#include "platform/posix/fdwriter.h"
#include "platform/posix/spawn.h"
#include "platform/process.h"
#include "platform/pump.h"

extern char** environ;

namespace kryvane::platform {

Result<std::string> executablePath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) {
    return Error(errnoText(errno)).wrap("readlink /proc/self/exe");
  }
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::vector<std::string> commandLineArguments(int argc, char** argv) { return {argv, argv + argc}; }

Result<bool> isInteractiveSession() {
  // The environment is not changed while the program runs.
  const char* marker = std::getenv("KRYVANE_SERVICE");  // NOLINT(concurrency-mt-unsafe)
  if (marker != nullptr && *marker != '\0') {
    return false;
  }
  const char* notify = std::getenv("NOTIFY_SOCKET");  // NOLINT(concurrency-mt-unsafe)
  if (notify != nullptr && *notify != '\0') {
    return false;
  }
  return true;
}

namespace {

Error exitError(int status) {
  ExitStatus es;
  std::string text;
  if (WIFEXITED(status)) {
    es.code = WEXITSTATUS(status);
    text = "exit status " + std::to_string(es.code);
  } else if (WIFSIGNALED(status)) {
    es.code = -1;
    es.signal = WTERMSIG(status);
    const char* name = ::sigdescr_np(es.signal);
    text = std::string("signal: ") + (name != nullptr ? name : std::to_string(es.signal));
  } else {
    es.code = -1;
    text = "unknown wait status " + std::to_string(status);
  }
  return Error::withPayload(es, text);
}

struct Pipe {
  Fd read, write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Error(errnoText(errno)).wrap("pipe");
  }
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Later entries replace earlier ones of the same name; names are compared
// exactly, as POSIX does. Order of first appearance is kept.
std::vector<std::string> dedupEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string name = it->substr(0, it->find('='));
    if (seen.insert(name).second) {
      out.push_back(*it);
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Ignores SIGPIPE on the calling thread while a write to a pipe runs, and
// consumes a SIGPIPE the write raised, so a child that closed its input
// cannot end the service.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old_);
  }
  ~SigpipeGuard() {
    if (raised_ && !wasPending_) {
      sigset_t pipeSet;
      sigemptyset(&pipeSet);
      sigaddset(&pipeSet, SIGPIPE);
      timespec zero{};
      while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  void raised() { raised_ = true; }

 private:
  sigset_t old_{};
  bool wasPending_ = false;
  bool raised_ = false;
};

}  // namespace

int nativeExitCode(uint32_t status) { return static_cast<int>(status & 0xFFU); }

struct Process::State {
  std::mutex waitMu;  // one wait() at a time; later ones get the result
  std::mutex mu;
  pid_t pid = -1;       // guarded by mu
  bool reaped = false;  // guarded by mu
  bool waited = false;
  Error result;
  Fd stdinFd;     // the parent's end of the input pipe
  Fd childStdin;  // the child's end, made before start
  Pipe ended;     // written when the child has ended: wakes a stdin write
  std::vector<std::thread> pumps;
  Fd stopPumps[2];  // [0] polled by the pumps, [1] closed when they must drain and end
};

std::unique_ptr<Process::State, Process::StateDeleter> Process::newState() {
  return std::unique_ptr<State, StateDeleter>(new State());
}

void Process::StateDeleter::operator()(State* st) const { delete st; }

bool Process::unreaped() const {
  std::lock_guard lock(st_->mu);
  return st_->pid > 0 && !st_->reaped;
}

bool Process::started() const {
  std::lock_guard lock(st_->mu);
  return st_->pid > 0;
}

namespace {

// Copies what arrives on `from` to `to` until end of file, or until `stop`
// becomes readable: then only what is already there is read (at most
// pumping::drainLimit bytes). The writer is flushed at the end, so an
// unfinished last line is written. The pipe is read without waiting; poll
// is called only once it is empty, and while the child keeps it full, the
// stop is looked at every few reads.
void pump(Fd from, const std::shared_ptr<Writer>& to, int stop) {
  constexpr int readsPerStopCheck = 16;
  std::vector<char> buf(pumping::readBytes);
  (void)::fcntl(from.get(), F_SETFL, ::fcntl(from.get(), F_GETFL) | O_NONBLOCK);
  bool draining = false;
  size_t drained = 0;
  int reads = 0;
  auto stopAsked = [stop] {
    pollfd p{stop, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
  };
  for (;;) {
    ssize_t n = ::read(from.get(), buf.data(), buf.size());
    if (n > 0) {
      (void)to->write(std::string_view(buf.data(), static_cast<size_t>(n)));
      if (draining) {
        drained += static_cast<size_t>(n);
        if (drained >= pumping::drainLimit) {
          break;
        }
        continue;
      }
      if (++reads % readsPerStopCheck == 0 && stopAsked()) {
        draining = true;
        continue;
      }
      pumping::gatherAfter(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n == 0 || errno != EAGAIN || draining) {
      break;  // end of file, a read error, or drained
    }
    // Empty: wait for bytes or for the stop.
    pollfd fds[2] = {{from.get(), POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      break;
    }
    if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      draining = true;
    }
  }
  (void)to->flush();
}

}  // namespace

namespace {

constexpr int pipeBytes = 1 << 20;

// What a start prepares: the child's descriptors and the pumps to run.
struct Launch {
  ChildSetup setup;
  std::vector<Fd> childEnds;  // closed in the parent once the child runs
  std::vector<std::pair<Fd, std::shared_ptr<Writer>>> pumps;
};

Error addOutput(Launch& l, int childFd, const std::shared_ptr<Writer>& to) {
  if (to == nullptr) {
    l.setup.fds.push_back({-1, childFd, O_WRONLY});
    return {};
  }
  int fd = writerFd(to.get());
  if (fd >= 0) {
    l.setup.fds.push_back({fd, childFd, 0});
    return {};
  }
  auto p = makePipe();
  if (!p) {
    return p.error();
  }
  // A larger pipe lets a child that writes in bursts go on while this
  // process writes the last burst out (the system may refuse: then the
  // default size serves).
  (void)::fcntl(p->read.get(), F_SETPIPE_SZ, pipeBytes);
  l.setup.fds.push_back({p->write.get(), childFd, 0});
  l.childEnds.push_back(std::move(p->write));
  l.pumps.emplace_back(std::move(p->read), to);
  return {};
}

std::vector<char*> cStrings(const std::vector<std::string>& v, const std::string* first) {
  std::vector<char*> out;
  if (first != nullptr) {
    out.push_back(const_cast<char*>(first->c_str()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  }
  for (const auto& s : v) {
    out.push_back(const_cast<char*>(s.c_str()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  }
  out.push_back(nullptr);
  return out;
}

}  // namespace

Error Process::openStdinPipe() {
  std::lock_guard lock(st_->mu);
  if (st_->pid > 0) {
    return Error("stdin pipe after the process started");
  }
  if (st_->childStdin) {
    return Error("stdin pipe already made");
  }
  auto p = makePipe();
  if (!p) {
    return p.error();
  }
  st_->childStdin = std::move(p->read);
  st_->stdinFd = std::move(p->write);
  spec_.stdinPipe = true;
  return {};
}

Error Process::start() {
  std::lock_guard lock(st_->mu);
  if (st_->pid > 0) {
    return Error("exec: already started");
  }
  Launch l;
  Fd parentStdin;
  if (spec_.stdinPipe && !st_->childStdin) {
    auto p = makePipe();
    if (!p) {
      return p.error();
    }
    st_->childStdin = std::move(p->read);
    parentStdin = std::move(p->write);
  } else if (spec_.stdinPipe) {
    parentStdin = std::move(st_->stdinFd);
  }
  if (spec_.stdinPipe) {
    l.setup.fds.push_back({st_->childStdin.get(), 0, 0});
    l.childEnds.push_back(std::move(st_->childStdin));
  } else {
    l.setup.fds.push_back({-1, 0, O_RDONLY});
  }
  if (Error e = addOutput(l, 1, spec_.stdoutTo)) {
    return e;
  }
  if (spec_.stderrTo != nullptr && spec_.stderrTo == spec_.stdoutTo && writerFd(spec_.stderrTo.get()) < 0) {
    // One writer for both: one pipe, so the two streams keep their order.
    l.setup.fds.push_back({1, 2, 0});
  } else if (Error e = addOutput(l, 2, spec_.stderrTo)) {
    return e;
  }
  l.setup.workDir = spec_.workDir;
  l.setup.ownGroup = spec_.ownGroup;
  l.setup.endsWithParent = spec_.endsWithParent;
  auto ended = makePipe();
  if (!ended) {
    return ended.error();
  }
  std::vector<char*> argv = cStrings(spec_.args, &spec_.program);
  std::vector<std::string> env = dedupEnv(spec_.env ? *spec_.env : environment());
  std::vector<char*> envp = cStrings(env, nullptr);
  pid_t pid = 0;
  int rc = spawnChild(pid, spec_.program, l.setup, argv.data(), envp.data());
  l.childEnds.clear();
  if (rc != 0) {
    // parentStdin closes with this scope: the pipe goes with the failed start.
    return osError("exec:", quote(spec_.program), rc);
  }
  st_->pid = pid;
  st_->stdinFd = std::move(parentStdin);
  if (st_->stdinFd) {
    ::fcntl(st_->stdinFd.get(), F_SETFL, O_NONBLOCK);
  }
  st_->ended = std::move(*ended);
  if (!l.pumps.empty()) {
    auto stop = makePipe();
    if (stop) {
      st_->stopPumps[0] = std::move(stop->read);
      st_->stopPumps[1] = std::move(stop->write);
    }
    for (auto& [from, to] : l.pumps) {
      st_->pumps.emplace_back(pump, std::move(from), to, st_->stopPumps[0].get());
    }
  }
  return {};
}

Error Process::writeStdin(const Context& ctx, std::string_view data) {
  int fd = -1;
  int endedFd = -1;
  {
    std::lock_guard lock(st_->mu);
    fd = st_->stdinFd.get();
    endedFd = st_->ended.read.get();
  }
  if (fd < 0) {
    return Error("write to standard input: no open pipe");
  }
  auto wake = makePipe();
  if (!wake) {
    return wake.error();
  }
  int wakeFd = wake->write.get();
  CallbackHandle onStop = ctx.onDone([wakeFd] { (void)!::write(wakeFd, "x", 1); });
  SigpipeGuard guard;
  while (!data.empty()) {
    pollfd fds[3] = {{fd, POLLOUT, 0}, {wake->read.get(), POLLIN, 0}, {endedFd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error(errnoText(errno)).wrap("write to standard input");
    }
    if (fds[1].revents != 0) {
      return ctx.err();
    }
    if (fds[0].revents == 0 && fds[2].revents != 0) {
      return Error("write to standard input: the process has ended");
    }
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      if (errno == EPIPE) {
        guard.raised();
      }
      return Error(errnoText(errno)).wrap("write to standard input");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error Process::closeStdin() {
  Fd fd;
  {
    std::lock_guard lock(st_->mu);
    fd = std::move(st_->stdinFd);
  }
  if (!fd) {
    return Error("close standard input: no open pipe");
  }
  if (fd.close() != 0) {
    return Error(errnoText(errno)).wrap("close standard input");
  }
  return {};
}

Error Process::wait() {
  std::lock_guard waitLock(st_->waitMu);
  pid_t pid = 0;
  {
    std::lock_guard lock(st_->mu);
    if (st_->waited) {
      return st_->result;
    }
    if (st_->pid <= 0) {
      return Error("wait: process not started");
    }
    pid = st_->pid;
  }
  // Wait without reaping, so that kill() never races a reused process id:
  // the reap below and kill() both take the lock.
  siginfo_t info{};
  int rc = 0;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
  }
  // ECHILD: something else reaped the child (SIGCHLD ignored, a waitpid(-1)
  // elsewhere). Its status is lost, which is a failure, never a success.
  int waitErr = rc < 0 ? errno : 0;
  int status = 0;
  {
    std::lock_guard lock(st_->mu);
    while (waitErr == 0 && (rc = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waitErr == 0 && rc < 0) {
      waitErr = errno;
    }
    st_->reaped = true;
    st_->ended.write.close();  // wakes a stdin write still waiting
  }
  // The outputs may still be held open by the child's own children: take
  // what is already written, then stop.
  st_->stopPumps[1].close();
  for (auto& t : st_->pumps) {
    t.join();
  }
  st_->pumps.clear();
  std::lock_guard lock(st_->mu);
  st_->waited = true;
  if (waitErr != 0) {
    st_->result = Error(errnoText(waitErr)).wrap("wait");
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    st_->result = exitError(status);
  }
  return st_->result;
}

Error Process::kill() {
  std::lock_guard lock(st_->mu);
  if (st_->pid <= 0) {
    return Error("kill: process not started");
  }
  if (st_->reaped) {
    return Error("kill: process already finished");
  }
  pid_t target = spec_.ownGroup ? -st_->pid : st_->pid;
  if (::kill(target, SIGKILL) != 0) {
    return Error(errnoText(errno)).wrap("kill");
  }
  return {};
}

}  // namespace kryvane::platform
