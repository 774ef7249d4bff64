// Logger throughput beside spdlog's asynchronous logger.
//
// For 1 and 4 logging threads, each logger writes the same number of lines
// of about the same length to a file. Reported: the mean cost of one logging
// call as the caller sees it, and lines per second until every line is in
// the file (Close for ours, flush and drop for spdlog).
//
//   bench_logger [lines-per-run] [directory]
#include <fmt/format.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "platform/files.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double nsPerCall;    // mean over all calls of all threads
  double linesPerSec;  // from the first call until every line is written
  uintmax_t fileBytes;
};

// A message like the run loop's: mixed case, a path, a number.
std::string message(int i) {
  return fmt::format(
      "Downloading Controller from http://Repo.Example.NET/releases/3.13.{}/amd64/"
      "windows/mingw64/vm-controller.exe into C:\\Program Files\\Kryvane\\bin",
      i % 1000);
}

template <typename LogFn, typename FinishFn>
Figures run(int threads, int lines, const std::string& path, LogFn&& logLine, FinishFn&& finish) {
  std::vector<std::thread> ts;
  std::vector<double> callNanos(static_cast<size_t>(threads));
  std::vector<std::string> msgs;
  for (int i = 0; i < 64; ++i) {
    msgs.push_back(message(i));
  }
  const int perThread = lines / threads;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      auto s = Clock::now();
      for (int i = 0; i < perThread; ++i) {
        logLine(msgs[static_cast<size_t>(i) & 63U]);
      }
      callNanos[static_cast<size_t>(t)] =
          static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - s).count());
    });
  }
  for (auto& t : ts) {
    t.join();
  }
  finish();
  double total = std::chrono::duration<double>(Clock::now() - start).count();
  double sumCalls = 0;
  for (double n : callNanos) {
    sumCalls += n;
  }
  return Figures{sumCalls / (perThread * threads), perThread * threads / total, std::filesystem::file_size(path)};
}

}  // namespace

int main(int argc, char** argv) {
  int lines = argc > 1 ? std::atoi(argv[1]) : 1000000;
  std::string dir = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
  std::printf("%-8s %7s %10s %14s %12s %10s\n", "logger", "threads", "lines", "ns per call", "lines/s", "bytes/line");
  for (int threads : {1, 4}) {
    {
      std::string path = dir + "/bench-kryvane.log";
      std::filesystem::remove(path);
      auto log = kryvane::logger::newLogger();
      auto file = kryvane::platform::openFileWriter(path, kryvane::platform::OpenMode::Truncate);
      if (!file.ok()) {
        std::fprintf(stderr, "%s\n", file.error().text().c_str());
        return 1;
      }
      log->AddOutput(*file, kryvane::logger::LogLevel::Trace, 0);
      Figures f = run(
          threads, lines, path, [&](const std::string& m) { log->Info("{}", m); }, [&] { log->Close(); });
      std::printf("%-8s %7d %10d %14.1f %12.0f %10.1f\n", "kryvane", threads, lines, f.nsPerCall, f.linesPerSec,
                  static_cast<double>(f.fileBytes) / lines);
    }
    {
      std::string path = dir + "/bench-spdlog.log";
      std::filesystem::remove(path);
      spdlog::init_thread_pool(8192, 1);
      auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
      auto log = std::make_shared<spdlog::async_logger>("bench", sink, spdlog::thread_pool(),
                                                        spdlog::async_overflow_policy::block);
      // The same line shape as ours, so both write about the same bytes.
      log->set_pattern(
          R"({"id":0,"ts":"%Y-%m-%dT%H:%M:%S.%F%z","log_level":"%l","data":"%v","context":{"user_id":""}})");
      Figures f = run(
          threads, lines, path, [&](const std::string& m) { log->info("{}", m); },
          [&] {
            log->flush();
            log.reset();
            spdlog::shutdown();
          });
      std::printf("%-8s %7d %10d %14.1f %12.0f %10.1f\n", "spdlog", threads, lines, f.nsPerCall, f.linesPerSec,
                  static_cast<double>(f.fileBytes) / lines);
    }
  }
  return 0;
}
