#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "platform/environ.h"
#include "platform/posix/errno_text.h"
#include "platform/process.h"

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

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return {argv, argv + argc};
}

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

struct FileActions {
  posix_spawn_file_actions_t fa{};
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

}  // namespace

namespace {

// Spawns with this process's environment (env == nullptr) or the given one.
CombinedOutput runCombined(const Context& ctx, const std::string& program,
                           const std::vector<std::string>& args, const std::string& workDir,
                           const std::vector<std::string>* env) {
  CombinedOutput out;
  if (ctx.done()) {
    out.err = ctx.err();
    return out;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.err = Error(errnoText(errno)).wrap("pipe");
    return out;
  }
  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions.fa, fds[1], 2);
  if (!workDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions.fa, workDir.c_str());
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  for (const auto& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (env != nullptr) {
    for (const auto& e : *env) {
      envp.push_back(const_cast<char*>(e.c_str()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    }
    envp.push_back(nullptr);
  }
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions.fa, nullptr, argv.data(),
                          env != nullptr ? envp.data() : environ);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    out.err = Error(errnoText(rc)).wrap("exec: " + quote(program));
    return out;
  }
  {
    // Ending the context kills the process; its end closes the pipe.
    CallbackHandle kill = ctx.onDone([pid] { ::kill(pid, SIGKILL); });
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) {
        out.output.append(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
  }  // unregistered before the wait: the pid is never killed after reaping
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (ctx.done()) {
    out.err = ctx.err();
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    out.err = exitError(status);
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
