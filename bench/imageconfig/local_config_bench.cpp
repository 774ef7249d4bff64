// Reading, editing and writing a 2,000-line controller.toml: the cost of
// one key edit (set), one amendment, a read and a write; and merges of
// large amendments (an object of N entries into a table holding half of
// them, a list of N elements into a list), which must grow about linearly.
#include <benchmark/benchmark.h>
#include <stdlib.h>  // mkdtemp

#include <filesystem>
#include <fstream>
#include <string>

#include "imageconfig/amend.h"
#include "imageconfig/local.h"

using namespace kryvane;
using namespace kryvane::imageconfig;

namespace {

// About 2,000 lines: top-level keys with comments, then many tables.
std::string bigConfig() {
  std::string s = "# local configuration\nFIPSModeOff = false\ncontrollerRelease = \"3.13.0\"\n\n";
  s += "[debug]\nlogLevel = 2\n\n[registrationConfig]\ndelaySeconds = 0\n\n";
  s += "[tunnel]\nenabled = true\nallowedPorts = [22, \"8000-8100\"]\nidleTimeout = \"5m\"\n\n";
  // This running count ends the loops near 2,000 lines. A full table adds ten: header, eight steps
  // and closing comment. From 14, 198 full tables reach 1994; the next gets its header and five
  // steps, which makes 2000, and its closing comment is added without another test.
  int line = 14;
  for (int t = 0; line < 2000; ++t) {
    s += "[commands.rootCommands.runEveryTimeCommands.job" + std::to_string(t) + "]\n";
    ++line;
    for (int k = 0; k < 8 && line < 2000; ++k, ++line) {
      // The value has a # and single quotes inside a double-quoted string, so code that looks for
      // comments must know where strings begin and end.
      s += "step" + std::to_string(k) + " = \"Write-Host 'job " + std::to_string(t) + " step " + std::to_string(k) +
           "' # not a comment\"\n";
    }
    s += "# end of job\n";
    ++line;
  }
  return s;
}

struct Dir {
  Dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "icbench-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer it is given, so the string must be writable;
    // afterwards it holds the real directory name.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
    // The unnamed stream ends with this statement, which flushes and closes the file before a
    // benchmark reads it.
    std::ofstream(std::filesystem::path(path) / "controller.toml") << bigConfig();
  }
  ~Dir() { std::filesystem::remove_all(path); }
  // A copy would delete the directory in its destructor while the other object still uses it.
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  std::string path;
};

void BM_Read(benchmark::State& state) {
  Dir dir;
  for (auto _ : state) {
    auto c = readLocalConfig(dir.path, "");
    if (!c.ok()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_Read)->Unit(benchmark::kMicrosecond);

void BM_SetKey(benchmark::State& state) {
  Dir dir;
  auto c = readLocalConfig(dir.path, "");
  int i = 0;
  for (auto _ : state) {
    // Alternating values make each call a real edit: the first pass sets 3.13.5 over the file's
    // 3.13.0, the next 3.13.4. All have the same length.
    if (c->set("controllerRelease", (i++ % 2) != 0 ? "3.13.4" : "3.13.5")) state.SkipWithError("set failed");
  }
  state.counters["text_bytes"] = static_cast<double>(c->text().size());
}
BENCHMARK(BM_SetKey)->Unit(benchmark::kMicrosecond);

void BM_Amend(benchmark::State& state) {
  Dir dir;
  auto c = readLocalConfig(dir.path, "");
  int i = 0;
  for (auto _ : state) {
    // The value goes 1, 2, 1, 2 over the file's 0, so no pass asks for the value already set.
    ConfigAmendment a{"registrationConfig.delaySeconds", Json(static_cast<double>(i++ % 2 + 1)), true};
    if (c->amend({a})) state.SkipWithError("amend failed");
  }
}
BENCHMARK(BM_Amend)->Unit(benchmark::kMicrosecond);

void BM_MergeObject(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  ConfigAmendment a{"t", Json::object(), false};
  // Appends straight to the container under the object, without a key search per entry; the keys
  // k0 to k(n-1) are distinct by construction.
  auto& members = static_cast<Json::object_t::Container&>(a.Value.get_ref<Json::object_t&>());
  toml::Table existing;
  for (int i = 0; i < n; ++i) {
    std::string key = "k" + std::to_string(i);
    members.emplace_back(key, static_cast<double>(i));
    // Even entries exist beforehand: with n = 8000 the merge meets 4,000 known keys and 4,000 new
    // ones.
    if (i % 2 == 0) existing.emplace(key, toml::Value(int64_t{0}));
  }
  for (auto _ : state) {
    toml::Table doc;
    // amendOne changes the document, so each pass needs a fresh one; the copy of the existing
    // table is part of the measured time.
    doc.emplace("t", existing);
    if (amendOne(doc, a)) state.SkipWithError("amend failed");
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_MergeObject)->Arg(8000)->Arg(16000)->Arg(32000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_MergeList(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  ConfigAmendment a{"l", Json::array(), false};
  toml::Array existing;
  for (int i = 0; i < n; ++i) {
    a.Value.push_back(static_cast<double>(i));
    if (i % 2 == 0) existing.emplace_back(int64_t{i});
  }
  for (auto _ : state) {
    toml::Table doc;
    doc.emplace("l", existing);
    if (amendOne(doc, a)) state.SkipWithError("amend failed");
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_MergeList)->Arg(8000)->Arg(16000)->Arg(32000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_Write(benchmark::State& state) {
  Dir dir;
  auto c = readLocalConfig(dir.path, "");
  int i = 0;
  for (auto _ : state) {
    // The edit is kept out of the timing; it alternates the prefix so that successive writes carry
    // different text.
    state.PauseTiming();
    (void)c->set("configPrefix", (i++ % 2) != 0 ? "a" : "b");
    state.ResumeTiming();
    if (writeLocalConfig(*c, dir.path, "")) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_Write)->Unit(benchmark::kMicrosecond);

// The whole road of one boot: read, set one key, amend, write.
void BM_ReadSetAmendWrite(benchmark::State& state) {
  Dir dir;
  int i = 0;
  for (auto _ : state) {
    auto c = readLocalConfig(dir.path, "");
    (void)c->set("controllerRelease", (i % 2) != 0 ? "3.13.4" : "3.13.5");
    ConfigAmendment a{"registrationConfig.delaySeconds", Json(static_cast<double>(i % 2 + 1)), true};
    (void)c->amend({a});
    if (writeLocalConfig(*c, dir.path, "")) state.SkipWithError("write failed");
    // Raised only here because both edits use the same i: even passes write 3.13.5 and 1, odd
    // passes 3.13.4 and 2, each over what the previous pass left in the file.
    ++i;
  }
}
BENCHMARK(BM_ReadSetAmendWrite)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
