/*
 * Runs a program to its end and collects its output and exit status. runProgram spawns the child
 * with its outputs on two pipes, readOutputs empties both on the calling thread, and setExit
 * translates the wait status. The parent's write ends must be closed before reading, or the end of
 * the output would never show; reading comes before the wait, as a child facing a full pipe could
 * not finish.
 */
#include "platform/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "base/text.h"
#include "platform/posix/errno_text.h"
#include "platform/process.h"

namespace kryvane::platform {

namespace {

// Both ends are close-on-exec; the child keeps only the copies that the dup2 actions make.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_.data(), O_CLOEXEC) != 0) {
      fds_ = {-1, -1};
    }
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  [[nodiscard]] bool ok() const { return fds_[0] >= 0; }
  [[nodiscard]] int readEnd() const { return fds_[0]; }
  [[nodiscard]] int writeEnd() const { return fds_[1]; }
  void closeRead() { closeFd(fds_[0]); }
  void closeWrite() { closeFd(fds_[1]); }

 private:
  static void closeFd(int& fd) {
    if (fd >= 0) {
      ::close(fd);
      // Makes a second close harmless: the destructor cannot hit a descriptor that has since
      // reused the number.
      fd = -1;
    }
  }
  std::array<int, 2> fds_{-1, -1};
};

struct SpawnActions {
  posix_spawn_file_actions_t fa{};
  SpawnActions() { posix_spawn_file_actions_init(&fa); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&fa); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

// The result points into the given strings, which must outlive it unchanged. The null at the end
// terminates the array for posix_spawn.
std::vector<char*> cStrings(const std::string* first, const std::vector<std::string>& rest) {
  std::vector<char*> v;
  if (first != nullptr) {
    v.push_back(const_cast<char*>(first->c_str()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  }
  for (const auto& s : rest) {
    v.push_back(const_cast<char*>(s.c_str()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  }
  v.push_back(nullptr);
  return v;
}

// Reads both pipes until both close, or until `drainUntil` once the
// context has ended.
void readOutputs(const Context& ctx, Pipe& out, Pipe& err, ProgramOutput& po, std::chrono::milliseconds drain) {
  std::array<pollfd, 2> fds{pollfd{out.readEnd(), POLLIN, 0}, pollfd{err.readEnd(), POLLIN, 0}};
  std::array<std::string*, 2> dest{&po.out, &po.err};
  std::optional<Clock::time_point> drainUntil;
  std::array<char, 4096> buf{};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    // Killing the child need not close the pipes, since a process it started may still hold them;
    // the deadline bounds the wait for that.
    if (!drainUntil && ctx.done()) {
      drainUntil = Clock::now() + drain;
    }
    int waitMs = 100;
    if (drainUntil) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*drainUntil - Clock::now()).count();
      if (left <= 0) {
        return;
      }
      // The context's end does not wake poll, so it sleeps 100 ms at most. With a drain of 250 ms
      // the waits are about 100, 100 and 50 ms.
      waitMs = static_cast<int>(std::min<int64_t>(left, 100));
    }
    int rc = ::poll(fds.data(), fds.size(), waitMs);
    if (rc < 0 && errno != EINTR) {
      return;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      // Tests for any event, not just POLLIN: a closed write end may show as POLLHUP alone, and
      // read then returns 0.
      if (fds.at(i).fd < 0 || fds.at(i).revents == 0) {
        continue;
      }
      ssize_t n = ::read(fds.at(i).fd, buf.data(), buf.size());
      if (n > 0) {
        dest.at(i)->append(buf.data(), static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so the other pipe goes on alone. The Pipe object still
        // owns the descriptor and closes it.
        fds.at(i).fd = -1;
      }
    }
  }
}

void setExit(int status, ProgramOutput& po) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    po.exitCode = 0;
    return;
  }
  ExitStatus es;
  if (WIFEXITED(status)) {
    es.code = WEXITSTATUS(status);
    po.exitCode = es.code;
    po.error = Error::withPayload(es, "exit status " + std::to_string(es.code));
    return;
  }
  es.code = -1;
  es.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  // Signal 9 gives "signal: Killed"; a number without a description is printed as it is.
  const char* name = es.signal != 0 ? ::sigdescr_np(es.signal) : nullptr;
  po.exitCode = -1;
  po.error = Error::withPayload(es, std::string("signal: ") + (name != nullptr ? name : std::to_string(es.signal)));
}

}  // namespace

ProgramOutput runProgram(const Context& ctx, const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, std::chrono::milliseconds drain) {
  ProgramOutput po;
  if (ctx.done()) {
    po.error = ctx.err();
    return po;
  }
  Pipe out;
  Pipe err;
  if (!out.ok() || !err.ok()) {
    po.error = Error(errnoText(errno)).wrap("pipe");
    return po;
  }
  SpawnActions actions;
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.fa, out.writeEnd(), 1);
  posix_spawn_file_actions_adddup2(&actions.fa, err.writeEnd(), 2);
  auto argv = cStrings(&path, args);
  auto envp = cStrings(nullptr, env);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions.fa, nullptr, argv.data(), envp.data());
  out.closeWrite();
  err.closeWrite();
  if (rc != 0) {
    // posix_spawn returns the error number instead of setting errno.
    po.error = Error(errnoText(rc)).wrap("fork/exec " + path);
    return po;
  }
  {
    // The kill is unregistered before the wait, so a reaped pid (which the
    // system may hand out again) is never signalled.
    CallbackHandle kill = ctx.onDone([pid] { ::kill(pid, SIGKILL); });
    readOutputs(ctx, out, err, po, drain);
  }
  int status = 0;
  pid_t got = 0;
  while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (got < 0) {
    // ECHILD: reaped elsewhere (SIGCHLD ignored); the status is lost.
    po.error = Error(errnoText(errno)).wrap("wait");
    po.exitCode = -1;
    return po;
  }
  setExit(status, po);
  // A child that still finished with 0 keeps its success; otherwise the context's error replaces
  // the less telling "signal: Killed".
  if (ctx.done() && po.exitCode != 0) {
    po.error = ctx.err();
    po.exitCode = -1;
  }
  return po;
}

}  // namespace kryvane::platform
