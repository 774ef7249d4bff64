// controller-standin: a program that honours the VM controller's process
// interface, with a behaviour set by its own configuration (README.md).
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base64.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* versionText = "controller-standin 1.0.0";
// A configuration larger than this is refused: the input is not trusted.
constexpr size_t maxConfigBytes = 16U << 20U;

struct Behaviour {
  int64_t exitCode = 0;
  int64_t exitAfterMs = -1;
  int64_t stdoutBytes = 0;
  // Output flood (see README): MiB of numbered lines, negative: until the
  // input closes.
  double floodMiB = 0;
  int64_t floodLineBytes = 100;
  int64_t floodStderrEvery = 0;  // every n-th line to standard error (0: none)
  int64_t stdoutRepeatTimes = 0;
  std::string stderrText;
  std::string stdoutRepeatText;  // written stdoutRepeatTimes times, then stdoutText, as they are
  std::string stdoutText;
  bool readConfig = true;
  bool checkKey = true;
  bool ignoreStdinClose = false;
  bool floodBuffered = false;   // stdio's buffer instead of one write per line
  bool exitAfterFlood = false;  // end (with exitCode) once the flood is written
  bool readInput = true;        // read the input after the configuration (to see it close)
  bool killSelf = false;        // end by SIGKILL (TerminateProcess on Windows) instead of an exit
  bool quiet = false;           // events are recorded, not printed
};

struct Settings {
  std::string versionLine = versionText;
  int64_t versionExitCode = 0;
  int64_t versionDelayMs = 0;
  int64_t versionStdoutBytes = 0;
  std::string stateDir;
  json runs = json::array();
};

json readJSONFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    return json::object();
  }
  json j = json::parse(in, nullptr, false);
  return j.is_object() ? j : json::object();
}

Settings loadSettings() {
  Settings s;
  const char* path = std::getenv("KRYVANE_STANDIN_CONFIG");  // NOLINT(concurrency-mt-unsafe)
  if (path == nullptr || *path == '\0') {
    return s;
  }
  json j = readJSONFile(path);
  if (j.contains("version") && j["version"].is_object()) {
    const json& v = j["version"];
    s.versionLine = v.value("text", s.versionLine);
    s.versionExitCode = v.value("exitCode", s.versionExitCode);
    s.versionDelayMs = v.value("delayMs", s.versionDelayMs);
    s.versionStdoutBytes = v.value("stdoutBytes", s.versionStdoutBytes);
  }
  s.stateDir = j.value("stateDir", std::string());
  if (j.contains("runs") && j["runs"].is_array()) {
    s.runs = j["runs"];
  }
  return s;
}

Behaviour behaviourFor(const Settings& s, int64_t run) {
  Behaviour b;
  if (s.runs.empty()) {
    return b;
  }
  size_t i = std::min(static_cast<size_t>(run), s.runs.size() - 1);
  const json& r = s.runs[i];
  if (!r.is_object()) {
    return b;
  }
  b.readConfig = r.value("readConfig", b.readConfig);
  b.checkKey = r.value("checkKey", b.checkKey);
  b.exitCode = r.value("exitCode", b.exitCode);
  b.exitAfterMs = r.value("exitAfterMs", b.exitAfterMs);
  b.ignoreStdinClose = r.value("ignoreStdinClose", b.ignoreStdinClose);
  b.stdoutBytes = r.value("stdoutBytes", b.stdoutBytes);
  b.stderrText = r.value("stderrText", b.stderrText);
  b.floodMiB = r.value("floodMiB", b.floodMiB);
  b.floodLineBytes = std::max<int64_t>(r.value("floodLineBytes", b.floodLineBytes), 40);
  b.floodBuffered = r.value("floodBuffered", b.floodBuffered);
  b.floodStderrEvery = r.value("floodStderrEvery", b.floodStderrEvery);
  b.exitAfterFlood = r.value("exitAfterFlood", b.exitAfterFlood);
  b.readInput = r.value("readInput", b.readInput);
  b.killSelf = r.value("killSelf", b.killSelf);
  if (r.contains("stdoutRepeat") && r["stdoutRepeat"].is_object()) {
    b.stdoutRepeatText = r["stdoutRepeat"].value("text", std::string());
    b.stdoutRepeatTimes = r["stdoutRepeat"].value("times", int64_t{0});
  }
  b.stdoutText = r.value("stdoutText", b.stdoutText);
  b.quiet = r.value("quiet", b.quiet);
  return b;
}

// The run counter in the state directory: returns this run's number.
int64_t nextRun(const std::string& stateDir) {
  if (stateDir.empty()) {
    return 0;
  }
  std::filesystem::create_directories(stateDir);
  std::string path = stateDir + "/runs";
  int64_t n = 0;
  if (std::ifstream in(path); in) {
    in >> n;
  }
  std::ofstream(path, std::ios::trunc) << (n + 1) << "\n";
  return n;
}

// Writes one whole line with one call and sends it on. MinGW's printf
// writes a line in pieces without holding the stream, so the flood
// thread's lines could land inside it; fwrite holds the stream throughout.
void writeLine(std::FILE* to, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), to);
  std::fflush(to);
}

class Events {
 public:
  explicit Events(std::string stateDir) : stateDir_(std::move(stateDir)) {}
  void setQuiet(bool quiet) { quiet_ = quiet; }
  // Appends the event; `print` also shows it on standard output (unless quiet).
  void record(const json& event, bool print = true) {
    if (print && !quiet_) {
      writeLine(stdout, "controller-standin: " + event.dump() + "\n");
    }
    if (stateDir_.empty()) {
      return;
    }
    std::filesystem::create_directories(stateDir_);
    std::ofstream(stateDir_ + "/events.jsonl", std::ios::app) << event.dump() << "\n";
  }

 private:
  std::string stateDir_;
  bool quiet_ = false;
};

// `extra`: more fields of the exit event. `killSelf`: the end comes as a
// kill, not as an exit.
[[noreturn]] void finish(Events& events, int64_t run, int64_t code, const json& extra = json::object(),
                         bool killSelf = false) {
  json ev = {{"event", "exit"}, {"run", run}, {"code", code}};
  ev.update(extra);
  events.record(ev);
  std::fflush(stdout);
  std::fflush(stderr);
  if (killSelf) {
#ifdef _WIN32
    ::TerminateProcess(::GetCurrentProcess(), 1);
#else
    ::kill(::getpid(), SIGKILL);
#endif
  }
  // Only the low byte reaches the parent on Linux; 0xC0000043 shows as 67.
  std::_Exit(static_cast<int>(static_cast<uint32_t>(code)));
}

void writeFiller(int64_t bytes) {
  std::string line(63, 'x');
  line += '\n';
  for (int64_t left = bytes; left > 0; left -= static_cast<int64_t>(line.size())) {
    size_t n = std::min(line.size(), static_cast<size_t>(left));
    std::fwrite(line.data(), 1, n, stdout);
  }
  std::fflush(stdout);
}

// Reads one JSON object from standard input up to its closing brace,
// without waiting for the end of the input. Empty on end of input or error.
std::optional<std::string> readConfigObject() {
  std::string text;
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (int c = std::getchar(); c != EOF; c = std::getchar()) {
    if (text.size() >= maxConfigBytes) {
      return std::nullopt;
    }
    char ch = static_cast<char>(c);
    if (text.empty() && (ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t')) {
      continue;
    }
    text += ch;
    if (inString) {
      escaped = !escaped && ch == '\\';
      inString = escaped || ch != '"';
      continue;
    }
    if (ch == '"') {
      inString = true;
    } else if (ch == '{' || ch == '[') {
      ++depth;
    } else if ((ch == '}' || ch == ']') && --depth == 0) {
      return text;
    }
  }
  return std::nullopt;
}

std::string decodedText(const json& v) {
  if (!v.is_string()) {
    return {};
  }
  auto b = kryvane::base64Decode(v.get<std::string>());
  return b ? std::string(b->begin(), b->end()) : std::string();
}

// Whether key.pemKey opens with key.password.
bool keyOpens(const json& config) {
  if (!config.contains("key") || !config["key"].is_object()) {
    return false;
  }
  std::string pem = decodedText(config["key"].value("pemKey", json()));
  std::string password = decodedText(config["key"].value("password", json()));
  if (pem.empty() || password.empty()) {
    return false;
  }
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) {
    return false;
  }
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, password.data());
  BIO_free(bio);
  bool ok = key != nullptr;
  EVP_PKEY_free(key);
  return ok;
}

std::string envText(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  return v != nullptr ? v : "";
}

// Writes numbered JSON lines as fast as it can until the amount is written
// or `stop` is set, then one line with the count; joined before the exit.
class Flood {
 public:
  Flood(const Behaviour& b, std::function<void()> onDone) : b_(b), onDone_(std::move(onDone)) {
    if (b.floodMiB != 0) {
      thread_ = std::thread([this] {
        run();
        onDone_();
      });
    }
  }
  ~Flood() { join(); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  void stop() { stop_ = true; }
  void join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  void run() {
    if (b_.floodBuffered) {
      static char buf[1 << 16];
      std::setvbuf(stdout, buf, _IOFBF, sizeof buf);
    }
    const auto total = static_cast<int64_t>(b_.floodMiB * 1024 * 1024);
    int64_t written = 0;
    int64_t seq = 0;
    std::string line;
    while (!stop_ && (total < 0 || written < total)) {
      bool toStderr = b_.floodStderrEvery > 0 && seq % b_.floodStderrEvery == b_.floodStderrEvery - 1;
      line = "{\"seq\":" + std::to_string(seq) + ",\"stream\":\"" + (toStderr ? "stderr" : "stdout") + "\",\"pad\":\"";
      const auto want = static_cast<size_t>(b_.floodLineBytes);
      size_t pad = want > line.size() + 3 ? want - line.size() - 3 : 0;
      line.append(pad, 'x');
      line += "\"}\n";
      std::FILE* to = toStderr ? stderr : stdout;
      std::fwrite(line.data(), 1, line.size(), to);
      if (!b_.floodBuffered || toStderr) {
        std::fflush(to);  // one write per line, as a logger without a buffer does
      }
      written += static_cast<int64_t>(line.size());
      ++seq;
    }
    std::fflush(stdout);
    writeLine(stdout, "controller-standin: flood done lines=" + std::to_string(seq) +
                          " bytes=" + std::to_string(written) + "\n");
  }

  Behaviour b_;
  std::function<void()> onDone_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// Standard input closes: reported once, from a thread of its own, with the
// count of bytes that came after the configuration.
struct InputWatch {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  bool flooded = false;
  std::atomic<int64_t> bytes = 0;
};

void writeRepeated(const std::string& text, int64_t times) {
  for (int64_t i = 0; i < times; ++i) {
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
}

int runVersion(const Settings& s, Events& events) {
  events.record({{"event", "version"}, {"args", {"--version"}}}, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(s.versionDelayMs));
  std::printf("%s\n", s.versionLine.c_str());
  writeFiller(s.versionStdoutBytes);
  std::fflush(stdout);
  return static_cast<int>(static_cast<uint32_t>(s.versionExitCode));
}

json startEvent(int64_t run, const std::optional<std::string>& text) {
  json ev = {{"event", "start"},
             {"run", run},
             {"cwd", std::filesystem::current_path().string()},
             {"ldLibraryPath", envText("LD_LIBRARY_PATH")},
             {"configBytes", text ? text->size() : 0}};
  if (text) {
    json config = json::parse(*text, nullptr, false);
    if (config.is_object()) {
      ev["uuid"] = config.value("uuid", "");
      ev["vmName"] = config.value("vmName", "");
      ev["tempDir"] = config.value("tempDir", "");
      bool term = config.contains("options") && config["options"].is_object() &&
                  config["options"].value("terminateOnStdinClosed", false);
      ev["terminateOnStdinClosed"] = term;
      ev["keyOpened"] = keyOpens(config);
    }
  }
  return ev;
}

// The end of a normal run: the exit event tells whether the input was
// still open and how many bytes came after the configuration.
[[noreturn]] void finishRun(Events& events, int64_t run, const Behaviour& b, InputWatch& watch) {
  bool open = false;
  {
    std::lock_guard lock(watch.mu);
    open = b.readInput && !watch.closed;
  }
  finish(events, run, b.exitCode, {{"inputOpen", open}, {"inputBytes", watch.bytes.load()}}, b.killSelf);
}

[[noreturn]] void runController(const Settings& s, Events& events) {
  int64_t run = nextRun(s.stateDir);
  Behaviour b = behaviourFor(s, run);
  events.setQuiet(b.quiet);
  std::optional<std::string> config;
  if (b.readConfig) {
    config = readConfigObject();
  }
  json ev = startEvent(run, config);
  events.record(ev);
  if (!b.stderrText.empty()) {
    std::fputs(b.stderrText.c_str(), stderr);
    std::fflush(stderr);
  }
  writeFiller(b.stdoutBytes);
  writeRepeated(b.stdoutRepeatText, b.stdoutRepeatTimes);
  writeRepeated(b.stdoutText, 1);
  std::fflush(stdout);
  if (b.readConfig && b.checkKey && !ev.value("keyOpened", false)) {
    writeLine(stderr, "controller-standin: the configuration's key does not open with its password\n");
    finish(events, run, 3);
  }
  auto watch = std::make_shared<InputWatch>();
  Flood flood(b, [watch] {
    std::lock_guard lock(watch->mu);
    watch->flooded = true;
    watch->cv.notify_all();
  });
  if (b.readInput) {
    std::thread([watch] {
      while (std::getchar() != EOF) {
        ++watch->bytes;
      }
      std::lock_guard lock(watch->mu);
      watch->closed = true;
      watch->cv.notify_all();
    }).detach();  // ends with the process
  }

  std::unique_lock lock(watch->mu);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(b.exitAfterMs);
  auto closed = [&] { return watch->closed || (b.exitAfterFlood && watch->flooded); };
  bool sawClose = true;
  if (b.exitAfterMs >= 0) {
    sawClose = watch->cv.wait_until(lock, deadline, closed);
  } else {
    watch->cv.wait(lock, closed);
  }
  if (sawClose && !watch->closed) {
    lock.unlock();
    flood.join();
    finishRun(events, run, b, *watch);  // the flood is written: the end asked for
  }
  lock.unlock();
  if (!(sawClose && b.ignoreStdinClose)) {
    flood.stop();  // a stop request ends the flood at a line end
    flood.join();
  }
  if (sawClose) {
    events.record({{"event", "stdinClosed"}, {"run", run}});
    if (b.ignoreStdinClose) {
      if (b.exitAfterMs < 0) {
        for (;;) {
          std::this_thread::sleep_for(1h);  // until killed
        }
      }
      std::this_thread::sleep_until(deadline);
    }
  }
  finishRun(events, run, b, *watch);
}

}  // namespace

int main(int argc, char** argv) {
  Settings s = loadSettings();
  Events events(s.stateDir);
  if (argc > 1 && std::string(argv[1]) == "--version") {
    return runVersion(s, events);
  }
  runController(s, events);
}
