#include "selfcheck/logfile.h"

#include <re2/re2.h>

#include "base/text.h"
#include "platform/files.h"
#include "selfcheck/redact.h"

namespace kryvane::selfcheck {

namespace {

constexpr int64_t kTailBytes = int64_t{256} * 1024;
constexpr size_t kMaxLineRunes = 300;
constexpr size_t kMaxMessageRunes = 160;

const RE2& errorWord() {
  static const RE2 re(R"((?i)\b(error|errors|failed|failure|panic|fatal)\b)");
  return re;
}

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> splitLines(std::string_view rest) {
  std::vector<std::string> lines;
  for (;;) {
    size_t nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

// Whether the log's first line holds `mark`: its writer began it by
// rotating the one before into "<path>.1". A log emptied at a start has no
// such line, and its .1 may be from any earlier run.
bool begunByRotation(std::string_view text, std::string_view mark) {
  if (mark.empty()) return false;
  return text.substr(0, text.find('\n')).find(mark) != std::string_view::npos;
}

// Error lines older than those of the log itself, from the rotated file
// before it ("<path>.1"), each labelled with that file's name and age.
// Reads at most what the log left of the tail budget.
std::vector<std::string> olderErrors(const std::string& path, int64_t logSize, int missing) {
  int64_t budget = kTailBytes - logSize;
  if (missing <= 0 || budget <= 0) return {};
  const std::string rotated = path + ".1";
  platform::FileInfo info;
  auto text = platform::readFileTail(rotated, budget, &info);
  if (!text.ok()) return {};  // none, or unreadable: the log alone speaks
  std::vector<std::string> lines = splitLines(*text);
  if (info.size > budget && !lines.empty()) lines.erase(lines.begin());  // the cut first line
  std::vector<std::string> picked = lastMatching(lines, missing);
  const std::string label = fmt::format("{} (written {} ago): ", baseName(rotated),
                                        humanAgo(std::chrono::system_clock::now() - info.modTime));
  for (auto& l : picked) l.insert(0, label);
  return picked;
}

}  // namespace

std::string cutRunes(std::string_view s, size_t n) {
  size_t i = 0;
  size_t count = 0;
  while (i < s.size() && count < n) {
    size_t len = 1;
    decodeUTF8(s, i, len);
    i += len;
    ++count;
  }
  if (i >= s.size()) return std::string(s);
  return std::string(s.substr(0, i)) + "\u2026";
}

std::vector<std::string> lastMatching(const std::vector<std::string>& lines, int n) {
  std::vector<std::string> picked;
  for (auto it = lines.rbegin(); it != lines.rend() && static_cast<int>(picked.size()) < n; ++it) {
    std::string_view line = trimSpace(*it);
    if (line.empty() || !RE2::PartialMatch(line, errorWord())) continue;
    picked.push_back(cutRunes(RedactText(line), kMaxLineRunes));
  }
  return {picked.rbegin(), picked.rend()};
}

std::string humanAgo(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < minutes(1)) return fmt::format("{}s", duration_cast<seconds>(d).count());
  if (d < hours(1)) return fmt::format("{}m", duration_cast<minutes>(d).count());
  if (d < hours(48)) return fmt::format("{}h", duration_cast<hours>(d).count());
  return fmt::format("{}d", duration_cast<hours>(d).count() / 24);
}

Result CheckLogFile(const std::string& path, int maxErrors, std::string_view rotationMark) {
  const std::string id = "logs.file";
  const std::string title = "Log " + path;
  platform::FileInfo info;
  auto text = platform::readFileTail(path, kTailBytes, &info);
  if (!text.ok()) {
    if (text.error().is(platform::errNotExist())) return Skip(id, title, "does not exist yet");
    if (text.error().is(platform::errPermission())) return Skip(id, title, "run -t as root to read it");
    return Skip(id, title, "{}", RedactText(text.error().text()));
  }
  auto picked = lastMatching(splitLines(*text), maxErrors);
  if (info.size <= kTailBytes && begunByRotation(*text, rotationMark)) {
    auto older = olderErrors(path, info.size, maxErrors - static_cast<int>(picked.size()));
    picked.insert(picked.begin(), older.begin(), older.end());
  }
  std::string message = "last written " + humanAgo(std::chrono::system_clock::now() - info.modTime) + " ago";
  if (!picked.empty()) message += "; last error: " + cutRunes(picked.back(), kMaxMessageRunes);
  Result r = OK(id, title, "{}", message);
  return picked.empty() ? r : r.WithDetails(picked);
}

}  // namespace kryvane::selfcheck
