#include "platform/posix/spawn.h"

#include "platform/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/posix/fd.h"

namespace kryvane::platform {

namespace {

// The signals whose action a child gets back as the default: the service
// may handle or ignore them for its own reasons (a console handler thread,
// SIGPIPE), and a child must not inherit that.
constexpr int resetSignalList[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM};

struct FileActions {
  posix_spawn_file_actions_t fa{};
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttr {
  posix_spawnattr_t attr{};
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

int spawnPlain(pid_t& pid, const std::string& program, const ChildSetup& setup, char* const argv[],
               char* const envp[]) {
  FileActions actions;
  for (const auto& s : setup.fds) {
    if (s.from < 0) {
      posix_spawn_file_actions_addopen(&actions.fa, s.to, "/dev/null", s.openFlags, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions.fa, s.from, s.to);
    }
  }
  if (!setup.workDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions.fa, setup.workDir.c_str());
  }
  SpawnAttr a;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&a.attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : resetSignalList) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigdefault(&a.attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (setup.ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&a.attr, 0);
  }
  posix_spawnattr_setflags(&a.attr, flags);
  return ::posix_spawnp(&pid, program.c_str(), &actions.fa, &a.attr, argv, envp);
}

[[noreturn]] void failChild(int report, int err) {
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

// The forked child, up to exec. Only async-signal-safe calls: the parent
// may have other threads holding locks. A failure is written to `report`.
[[noreturn]] void runChild(const std::string& path, const ChildSetup& setup, char* const argv[], char* const envp[],
                           pid_t parent, int report) {
  auto fail = [report](int err) { failChild(report, err); };
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : resetSignalList) {
    ::sigaction(sig, &dfl, nullptr);
  }
  if (setup.ownGroup && ::setpgid(0, 0) != 0) {
    fail(errno);
  }
  if (setup.endsWithParent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
      fail(errno);
    }
    // The parent may have ended before the request took effect: then no
    // signal will come, and nothing would end this child.
    if (::getppid() != parent) {
      ::_exit(127);
    }
  }
  for (const auto& s : setup.fds) {
    if (s.from < 0) {
      int fd = ::open("/dev/null", s.openFlags | O_CLOEXEC);
      if (fd < 0) {
        fail(errno);
      }
      if (fd != s.to) {
        if (::dup2(fd, s.to) < 0) {
          fail(errno);
        }
        ::close(fd);
      } else {
        ::fcntl(fd, F_SETFD, 0);
      }
    } else if (s.from == s.to) {
      ::fcntl(s.to, F_SETFD, 0);  // as posix_spawn: the descriptor stays open across exec
    } else if (::dup2(s.from, s.to) < 0) {
      fail(errno);
    }
  }
  if (!setup.workDir.empty() && ::chdir(setup.workDir.c_str()) != 0) {
    fail(errno);
  }
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execve(path.c_str(), argv, envp);
  failChild(report, errno);
}

// fork and exec: posix_spawn cannot ask for the parent-death signal.
int spawnForked(pid_t& pid, const std::string& path, const ChildSetup& setup, char* const argv[], char* const envp[]) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return errno;
  }
  Fd reportRead(fds[0]);
  Fd reportWrite(fds[1]);
  if (reportWrite.get() <= STDERR_FILENO) {
    // Above the standard descriptors, which the child's steps replace.
    reportWrite = Fd(::fcntl(reportWrite.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!reportWrite) {
      return errno;
    }
  }
  // No handler of this process may run in the child before its actions
  // are reset: every signal is blocked across the fork.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    runChild(path, setup, argv, envp, parent, reportWrite.get());
  }
  const int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (child < 0) {
    return forkErr;
  }
  reportWrite.close();
  int childErr = 0;
  ssize_t n = 0;
  while ((n = ::read(reportRead.get(), &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return childErr;
  }
  pid = child;
  return 0;
}

}  // namespace

// A bare name is looked up in PATH's absolute folders only (an empty entry
// would be the working folder); both roads then start the full path.
int spawnChild(pid_t& pid, const std::string& program, const ChildSetup& setup, char* const argv[],
               char* const envp[]) {
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    auto found = lookPath(program);
    if (!found.ok()) {
      return ENOENT;
    }
    path = *found;
  }
  return setup.endsWithParent ? spawnForked(pid, path, setup, argv, envp) : spawnPlain(pid, path, setup, argv, envp);
}

}  // namespace kryvane::platform
