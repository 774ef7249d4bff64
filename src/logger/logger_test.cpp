/*
 * Exercises the logger through its public interface, with in-memory writers standing in for the
 * console and the log file. A typical test makes its own logger with newLogger(), attaches a
 * Capture or Gate through AddOutput(), logs, calls Close() and only then reads the text back. That
 * order matters because lines are written by another thread, and Close() is what guarantees they
 * have arrived. Capture records text, optionally slowly, while Gate blocks its writers until
 * opened, so a test can hold an output stuck for as long as it needs. The Logger tests cover line
 * form, thresholds, sanitising and concurrency; the Passthrough tests cover text from another
 * program sharing an output with logged lines.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "support/scopedenv.h"

namespace kryvane::logger {
namespace {

using namespace std::chrono_literals;

// Collects everything written to it; optionally slow, to keep lines queued.
class Capture final : public Writer {
 public:
  explicit Capture(std::chrono::microseconds delay = 0us) : delay_(delay) {}
  kryvane::Error write(std::string_view b) override {
    // Sleeps before taking the lock, so a slow write does not keep text() waiting.
    if (delay_ > 0us) {
      std::this_thread::sleep_for(delay_);
    }
    std::lock_guard lock(mu_);
    text_.append(b);
    ++writes_;
    // An empty Error means success, which is why the tests check writes with ASSERT_FALSE.
    return {};
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Splits a copy taken by text(), so the lock is not held while splitting. A last line without a
  // newline still counts as a line, and empty text gives no lines.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string l; std::getline(in, l);) {
      out.push_back(l);
    }
    return out;
  }

 private:
  std::chrono::microseconds delay_;
  std::mutex mu_;
  std::string text_;
  int writes_ = 0;
};

// TZ for one test; the C runtime reads it again when it is set and when
// it is put back.
class ScopedZone {
 public:
  explicit ScopedZone(const std::string& zone) {
    // The variable must be set before tzset() runs, since tzset() is what reads it.
    env_.emplace("TZ", zone);
    ::tzset();
  }
  ~ScopedZone() {
    // Resetting the optional puts TZ back before tzset() reads it. Left to ordinary member
    // destruction, that would happen after this body, and the runtime would keep the test's zone.
    env_.reset();
    ::tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<testsupport::ScopedEnv> env_;
};

TEST(Logger, LineForm) {
  ScopedZone utc("UTC");
  auto log = newLogger();
  auto out = std::make_shared<Capture>();
  log->AddOutput(out, LogLevel::Trace, 0);
  log->Info("Executing VM Controller");
  log->Close();
  auto lines = out->lines();
  ASSERT_EQ(lines.size(), 1U);
  const std::string& line = lines[0];
  std::string ts;
  // FullMatch covers the whole line, so key order, missing spaces and the lack of any prefix with
  // flags 0 are all checked, not just the values.
  ASSERT_TRUE(RE2::FullMatch(
      line,
      R"re(\{"id":0,"ts":"([^"]+)","log_level":"Info","data":"executing vm controller","context":\{"user_id":""\}\})re",
      &ts))
      << line;
  // RFC 3339 in UTC: no trailing fraction zeros, "Z" for the zone.
  EXPECT_TRUE(RE2::FullMatch(ts, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)")) << ts;
}

TEST(Logger, LocalZoneOffset) {
  // POSIX zone strings count the offset westwards, so "-5:30" means 5 hours 30 minutes east of UTC
  // and must be printed as +05:30.
  ScopedZone india("IST-5:30");
  auto log = newLogger();
  auto out = std::make_shared<Capture>();
  log->AddOutput(out, LogLevel::Trace, 0);
  log->Warning("x");
  log->Close();
  EXPECT_TRUE(RE2::PartialMatch(out->text(), R"("ts":"[^"]+\+05:30")")) << out->text();
}

// The three messages have levels 1, 7 and 4. Thresholds 0 and 1 let all three through, while
// threshold 2 stops the first, which gives 3, 3 and 2 lines.
TEST(Logger, ThresholdsAndLevelNames) {
  auto log = newLogger();
  auto trace = std::make_shared<Capture>();
  auto debug = std::make_shared<Capture>();
  auto info = std::make_shared<Capture>();
  log->AddOutput(trace, LogLevel::Trace, 0);
  log->AddOutput(debug, LogLevel::Debug, 0);
  log->AddOutput(info, LogLevel::Info, 0);
  log->Debug("d");
  // A level outside the table is compared as a plain number, so 7 passes every threshold here, and
  // its name comes out as an empty string.
  log->Log({}, static_cast<LogLevel>(7), "seven");
  log->Log({"U1-Äb"}, LogLevel::Error, "E");
  log->Close();
  EXPECT_EQ(trace->lines().size(), 3U);
  EXPECT_EQ(debug->lines().size(), 3U);
  ASSERT_EQ(info->lines().size(), 2U) << "Debug must not reach an Info output";
  auto seven = nlohmann::json::parse(info->lines()[0]);
  EXPECT_EQ(seven["log_level"], "");
  EXPECT_EQ(seven["data"], "seven");
  auto err = nlohmann::json::parse(info->lines()[1]);
  EXPECT_EQ(err["log_level"], "Error");
  EXPECT_EQ(err["data"], "e");                    // the message is lower-cased,
  EXPECT_EQ(err["context"]["user_id"], "U1-Äb");  // the user's ID is not
}

TEST(Logger, SanitisingLowerCasingAndEscapes) {
  struct Case {
    std::string message;
    std::string wantData;  // the raw JSON text between the quotes of "data"
  };
  const Case cases[] = {
      {"<b>bold</b>", "(b)bold(/b)"},
      {"{{x}}", "{[x]}"},
      {"{{{", "{[{"},
      {"}}}", "]}}"},
      {"A & B", R"(a \u0026 b)"},
      {"Line\nTab\t\"Q\" back\\slash", R"(line\ntab\t\"q\" back\\slash)"},
      {std::string("nul\x00\x01", 5), R"(nul\u0000\u0001)"},
      {"\xC3\x84RGER \xC3\x96L \xCE\xA3", "\xC3\xA4rger \xC3\xB6l \xCF\x83"},
      {"sep\xE2\x80\xA8par\xE2\x80\xA9", R"(sep\u2028par\u2029)"},
      {"bad\xFF\xFE utf8 \xE2\x82", R"(bad\ufffd\ufffd utf8 \ufffd\ufffd)"},
      {R"(Failed to parse '1.2' as semver: Bad semver string format)",
       R"(failed to parse '1.2' as semver: bad semver string format)"},
  };
  auto log = newLogger();
  auto out = std::make_shared<Capture>();
  log->AddOutput(out, LogLevel::Trace, 0);
  for (const auto& c : cases) {
    // The message is an argument, not the format string, so fmt leaves its braces alone and
    // "{{x}}" reaches the sanitiser intact.
    log->Info("{}", c.message);
  }
  log->Close();
  auto lines = out->lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    // Including the neighbouring keys pins both ends of the value, so extra text before or after
    // it fails the match.
    std::string want = R"("data":")" + cases[i].wantData + R"(","context")";
    EXPECT_NE(lines[i].find(want), std::string::npos) << lines[i] << "\nwant " << want;
    EXPECT_TRUE(nlohmann::json::accept(lines[i])) << lines[i];
  }
}

TEST(Logger, SameWriterAddedTwiceIsOneOutput) {
  auto log = newLogger();
  auto out = std::make_shared<Capture>();
  log->AddOutput(out, LogLevel::Trace, 0);
  // The second call must change nothing, its higher threshold included: two outputs would give two
  // lines, and a threshold raised to Error would give none.
  log->AddOutput(out, LogLevel::Error, 0);
  log->Info("once");
  log->Close();
  EXPECT_EQ(out->lines().size(), 1U);
}

TEST(Logger, CloseWritesEverythingLoggedBeforeAndNothingAfter) {
  auto log = newLogger();
  // The delay on each write lets a backlog build up, so Close() has queued lines left to write.
  auto slow = std::make_shared<Capture>(200us);
  log->AddOutput(slow, LogLevel::Trace, 0);
  constexpr int threads = 4;
  constexpr int perThread = 2000;
  std::vector<std::thread> ts;
  ts.reserve(threads);
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        // The padding runs from 0 to 299 characters, so lines differ in length and a torn or
        // merged one shows up as invalid JSON.
        log->Info("thread {} line {} {}", t, i, std::string(static_cast<size_t>(i % 300), 'x'));
      }
    });
  }
  // The threads must finish before Close(), because lines logged after it are dropped and the
  // count of 4 * 2000 = 8000 would not hold.
  for (auto& t : ts) {
    t.join();
  }
  log->Close();
  auto lines = slow->lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(threads * perThread));
  for (const auto& l : lines) {
    ASSERT_TRUE(nlohmann::json::accept(l)) << "torn line: " << l;
  }
  log->Info("after close");
  log->Close();
  EXPECT_EQ(slow->lines().size(), lines.size());
}

// Text written as bytes carries no level, so even an output with threshold Error receives it.
TEST(Logger, ByteWriterRoadIsPlainTextToEveryOutput) {
  auto log = newLogger();
  auto errorsOnly = std::make_shared<Capture>();
  log->AddOutput(errorsOnly, LogLevel::Error, 0);
  auto src = log->CreateSource("Controller");
  ASSERT_FALSE(src->write("Started <PID 12>"));
  ASSERT_FALSE(src->write("two\n"));
  // An empty write succeeds with 0 and adds no blank line. The next result counts the caller's
  // bytes, 3 for "raw", without the newline that is added.
  EXPECT_EQ(*log->Write(""), 0U);
  EXPECT_EQ(*log->Write("raw"), 3U);
  log->Close();
  EXPECT_EQ(errorsOnly->text(), "[Controller] Started (PID 12)\n[Controller] two\nraw\n");
}

TEST(Logger, OutputsChangeWhileManyThreadsLog) {
  auto log = newLogger();
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  ts.reserve(4);
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      while (!stop) {
        log->Debug("spam {}", 1);
      }
    });
  }
  std::vector<std::shared_ptr<Capture>> outs;
  for (int round = 0; round < 20; ++round) {
    auto out = std::make_shared<Capture>();
    // Close() removes the logger's outputs, so the test keeps its own references to inspect them
    // at the end.
    outs.push_back(out);
    // Odd rounds ask for the date and time prefix, which is why the pattern below has it as
    // optional.
    log->AddOutput(out, LogLevel::Trace, round % 2 == 0 ? 0 : Ldate | Ltime);
    std::this_thread::sleep_for(1ms);
    // Closes after rounds 4, 9, 14 and 19 while the threads still log. The AddOutput() of the
    // following round must make the logger usable again.
    if (round % 5 == 4) {
      log->Close();
    }
  }
  stop = true;
  for (auto& t : ts) {
    t.join();
  }
  log->Close();
  for (auto& o : outs) {
    for (const auto& l : o->lines()) {
      ASSERT_TRUE(RE2::FullMatch(l, R"re((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )?\{"id":0,.*"data":"spam 1".*\})re")) << l;
    }
  }
}

TEST(Logger, VeryLongMessage) {
  auto log = newLogger();
  auto out = std::make_shared<Capture>();
  log->AddOutput(out, LogLevel::Trace, 0);
  // 2 << 20 is 2,097,152 characters, which must still arrive as one line.
  std::string big(2 << 20, 'A');
  log->Error("{}", big);
  log->Close();
  auto lines = out->lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["data"].get<std::string>(), std::string(2 << 20, 'a'));
}

// Relies on the shared instance having no outputs; the other tests here use newLogger() and so
// leave it untouched.
TEST(Logger, ProcessWideInstanceDropsLinesWithoutOutputs) {
  Logger& a = instance();
  EXPECT_EQ(&a, &instance());
  Info("nobody hears this");  // no output yet: dropped, no crash
}

}  // namespace
}  // namespace kryvane::logger

namespace kryvane::logger {
namespace {

// Lines of `text` without their line ends.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline() removes only "\n", so a "\r" from the program stays visible to the comparisons.
  for (std::string l; std::getline(in, l);) {
    out.push_back(l);
  }
  return out;
}

TEST(Passthrough, LinesGoUnchangedToTheirOutputInOrderWithLoggedLines) {
  auto log = newLogger();
  auto console = std::make_shared<Capture>();
  auto file = std::make_shared<Capture>();
  log->AddOutput(console, LogLevel::Trace, 0);
  log->AddOutput(file, LogLevel::Trace, 0);
  auto program = log->CreatePassthrough(file);
  log->Info("Before");
  // The second line is split over two writes and must come out joined. It also holds an invalid
  // UTF-8 byte and, later, a "\r", both of which have to survive unchanged.
  ASSERT_FALSE(program->write("{\"msg\":\"<b> {{x}} & Caps\"}\nbad \xff utf"));
  ASSERT_FALSE(program->write("-8\r\n"));
  log->Info("After");
  ASSERT_FALSE(program->write("no line end"));
  // Without the flush the text would be held back as an unfinished line.
  ASSERT_FALSE(program->flush());
  log->Close();
  std::vector<std::string> got = splitLines(file->text());
  ASSERT_EQ(got.size(), 5U) << file->text();
  EXPECT_NE(got[0].find(R"("data":"before")"), std::string::npos);
  EXPECT_EQ(got[1], "{\"msg\":\"<b> {{x}} & Caps\"}");
  EXPECT_EQ(got[2], "bad \xff utf-8\r");
  EXPECT_NE(got[3].find(R"("data":"after")"), std::string::npos);
  EXPECT_EQ(got[4], "no line end");
  // The console gets the logged lines only.
  EXPECT_EQ(splitLines(console->text()).size(), 2U);
}

TEST(Passthrough, AfterCloseLinesGoStraightToTheDestination) {
  auto log = newLogger();
  auto file = std::make_shared<Capture>(10ms);
  log->AddOutput(file, LogLevel::Trace, 0);
  auto program = log->CreatePassthrough(file);
  for (int i = 0; i < 20; ++i) {
    log->Info("logged {}", i);
  }
  ASSERT_FALSE(program->write("queued\n"));
  std::thread closer([&] { log->Close(); });
  // Races with the closing thread on purpose: whether this line is queued or goes straight to the
  // file, it must land behind "queued".
  ASSERT_FALSE(program->write("late\n"));
  // Once the closer is joined, the next write certainly happens after Close(). The total is 20
  // logged lines plus 3 from the program, 23.
  closer.join();
  ASSERT_FALSE(program->write("after close\n"));
  std::vector<std::string> got = splitLines(file->text());
  ASSERT_EQ(got.size(), 23U);
  EXPECT_EQ(got[20], "queued");
  EXPECT_EQ(got[21], "late");  // after everything queued before it
  EXPECT_EQ(got[22], "after close");
}

// Holds every write until opened. With `notes`, its first writes each log
// a line there, from the output's own writer thread, as a failing rotation
// of the log file does.
class Gate final : public Writer {
 public:
  // `notes` is not owned, so that logger must outlive the writes made here. `keep` turns on
  // storing the text; without it only bytes are counted.
  explicit Gate(Logger* notes = nullptr, bool keep = false) : notes_(notes), keep_(keep) {}
  kryvane::Error write(std::string_view b) override {
    bool note = false;
    // Counted before taking the mutex, so a second writer is noticed even while it is blocked on
    // the lock or on the closed gate.
    if (++writing_ > 1) {
      overlapped_ = true;
    }
    {
      std::unique_lock lock(mu_);
      // Announced before the wait, so waitStarted() can see a write that is still held. The wait
      // itself releases the mutex, which lets open() and waitStarted() in.
      ++started_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
      bytes_ += b.size();
      if (keep_) {
        text_.append(b);
      }
      // Each note becomes another line for this same output, so without the limit of three every
      // write would cause a further one and the queue might never empty.
      note = notes_ != nullptr && notesLeft_ > 0;
      notesLeft_ -= note ? 1 : 0;
    }
    --writing_;
    // Logs only after the mutex is released and the write is no longer counted, so the call into
    // the logger holds nothing of this writer.
    if (note) {
      notes_->Warning("slow output");
    }
    return {};
  }
  // Waits until `n` writes have begun.
  void waitStarted(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_ >= n; });
  }
  // Two writes were ever made at once.
  [[nodiscard]] bool overlapped() const { return overlapped_.load(); }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  size_t bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  size_t bytes_ = 0;
  Logger* notes_;
  bool keep_;
  int notesLeft_ = 3;
  std::string text_;
  int started_ = 0;
  std::atomic<int> writing_ = 0;
  std::atomic<bool> overlapped_ = false;
};

TEST(Logger, AFloodOfLinesWaitsForAStuckOutputAndLosesNothing) {
  auto log = newLogger();
  auto gate = std::make_shared<Gate>(log.get(), true);
  log->AddOutput(gate, LogLevel::Trace, 0);
  constexpr int kLines = 100000;  // some 15 MiB queued: more than may wait
  std::atomic<int> logged = 0;
  std::thread flood([&] {
    for (int i = 0; i < kLines; ++i) {
      log->Info("flood {} {}", i, std::string(64, 'x'));
      // Rises only after Info() has returned, so a call that is waiting for room leaves the count
      // standing still.
      ++logged;
    }
  });
  // The flood stops once the output is far enough behind.
  int seen = -1;
  // Polls until two readings 200 ms apart agree, for at most 50 rounds or about 10 seconds.
  // Starting `seen` at -1 keeps a first reading of 0 from ending the loop at once.
  for (int i = 0; i < 50 && logged.load() != seen; ++i) {
    seen = logged.load();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_LT(logged.load(), kLines) << "every line was queued in memory";
  gate->open();
  flood.join();
  log->Close();
  int next = 0;
  int notes = 0;
  for (const std::string& l : splitLines(gate->text())) {
    std::string data = nlohmann::json::parse(l)["data"];
    if (data == "slow output") {
      ++notes;
      continue;
    }
    // The running number catches lost, repeated and reordered lines alike.
    ASSERT_EQ(data, "flood " + std::to_string(next++) + " " + std::string(64, 'x'));
  }
  EXPECT_EQ(next, kLines);
  EXPECT_EQ(notes, 3);  // the output's own lines did not wait for room
}

TEST(Passthrough, AFastProgramWaitsForASlowOutputInsteadOfFillingMemory) {
  auto log = newLogger();
  auto gate = std::make_shared<Gate>();
  log->AddOutput(gate, LogLevel::Trace, 0);
  auto program = log->CreatePassthrough(gate);
  // With its newline each line is exactly 128 KiB, so 64 of them make 8 MiB.
  const std::string line = std::string(128 * 1024 - 1, 'x') + "\n";
  const size_t total = 64 * line.size();  // 8 MiB: twice what may wait in the queue
  std::atomic<bool> done = false;
  std::thread writer([&] {
    for (int i = 0; i < 64; ++i) {
      (void)program->write(line);
    }
    done = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done.load()) << "the whole output was queued in memory";
  log->Info("logging never waits");  // returns although the output is stuck
  gate->open();
  writer.join();
  log->Close();
  EXPECT_GE(gate->bytes(), total);  // and the logged line
}

// A program's lines are written by the thread that hands them on when the
// output is idle: what is logged meanwhile, and a close, wait for that write
// and come after it, and the output never has two writes at once.
TEST(Passthrough, LoggedLinesAndCloseWaitForAProgramLineBeingWritten) {
  auto log = newLogger();
  auto gate = std::make_shared<Gate>(nullptr, true);
  log->AddOutput(gate, LogLevel::Trace, 0);
  auto program = log->CreatePassthrough(gate);
  // Needs its own thread, because the write may be carried out by the caller and would then block
  // at the gate.
  std::thread prog([&] { (void)program->write("from the program\n"); });
  gate->waitStarted(1);  // the program's line is being written
  log->Info("logged meanwhile");
  std::atomic<bool> closed = false;
  std::thread closer([&] {
    log->Close();
    closed = true;
  });
  // Gives a Close() that wrongly returns early the time to set the flag before it is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(closed.load()) << "closed while a line was still being written";
  gate->open();
  prog.join();
  closer.join();
  std::vector<std::string> got = splitLines(gate->text());
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0], "from the program");
  EXPECT_EQ(nlohmann::json::parse(got[1])["data"], "logged meanwhile");
  EXPECT_FALSE(gate->overlapped());
}

TEST(Passthrough, EachSourceKeepsItsOrderWhileThreadsLogAndAProgramWrites) {
  auto log = newLogger();
  auto file = std::make_shared<Capture>();
  log->AddOutput(file, LogLevel::Trace, 0);
  auto program = log->CreatePassthrough(file);
  constexpr int kLines = 20000;
  std::thread prog([&] {
    std::string chunk;
    for (int i = 0; i < kLines; ++i) {
      chunk += "prog " + std::to_string(i) + "\n";
      if (chunk.size() > 3000) {
        // Pieces that end anywhere, as a pipe delivers them.
        size_t cut = chunk.size() - 5;
        (void)program->write(std::string_view(chunk).substr(0, cut));
        chunk.erase(0, cut);
      }
    }
    (void)program->write(chunk);
    (void)program->flush();
  });
  std::vector<std::thread> loggers;
  loggers.reserve(2);
  for (int t = 0; t < 2; ++t) {
    loggers.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        log->Info("stub{} {}", t, i);
      }
    });
  }
  prog.join();
  for (auto& t : loggers) {
    t.join();
  }
  log->Close();
  int nextProg = 0;
  // Order is checked per source only; how the program's lines and the two threads interleave is
  // left open.
  int nextStub[2] = {0, 0};
  for (const std::string& l : splitLines(file->text())) {
    if (l.starts_with("prog ")) {
      ASSERT_EQ(l, "prog " + std::to_string(nextProg++));
      continue;
    }
    // With exceptions turned off, a broken line gives a discarded value instead of throwing, so
    // the assertion below can print it.
    auto j = nlohmann::json::parse(l, nullptr, false);
    ASSERT_TRUE(j.is_object()) << "torn line: " << l;
    std::string data = j["data"];
    // The character after "stub" is the thread number, so "stub1 37" is checked against the
    // counter of thread 1.
    int t = data[4] - '0';
    ASSERT_EQ(data, "stub" + std::to_string(t) + " " + std::to_string(nextStub[t]++));
  }
  EXPECT_EQ(nextProg, kLines);
  EXPECT_EQ(nextStub[0], 2000);
  EXPECT_EQ(nextStub[1], 2000);
}

}  // namespace
}  // namespace kryvane::logger
