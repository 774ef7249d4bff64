/*
 * Turns a finished Report into either text for a console or JSON for programs. Each form is built
 * as one complete string and handed to the writer in a single write. On the text path, report
 * texts go through printable before Paint sees them, so the escape sequences that come out are the
 * ones painter adds. The JSON path leaves escaping to the library and then makes one more pass
 * over the finished document. Nothing is sorted or counted here: the order of Checks, the Summary
 * counts and ExitCode must be final before rendering.
 */
#include "selfcheck/render.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/console.h"

namespace kryvane::selfcheck {

namespace {

constexpr std::string_view bold = "\x1b[1m";
constexpr std::string_view reset = "\x1b[0m";
constexpr std::string_view green = "\x1b[32m";
constexpr std::string_view yellow = "\x1b[33m";
constexpr std::string_view red = "\x1b[31m";
constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view indent = "      ";

// The returned function holds its own copy of the flag, so it may outlive this call. An empty
// sequence, which statusColor gives for an unknown status, leaves the text without a stray reset
// behind it.
Paint painter(bool color) {
  return [color](std::string_view seq, std::string_view text) {
    if (!color || seq.empty()) {
      return std::string(text);
    }
    return std::string(seq) + std::string(text) + std::string(reset);
  };
}

// Texts in a report come from files, servers and programs: a control
// character in them (an escape sequence, a carriage return, a line feed
// outside details) could rewrite what the console shows. Each becomes
// U+FFFD; tabs stay.
std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Plain char may be signed, and then a UTF-8 byte such as 0xE2 would be negative and pass for
    // a control character below 0x20.
    auto c = static_cast<unsigned char>(s[i]);
    // In UTF-8 the controls U+0080 to U+009F are the pairs C2 80 to C2 9F. The second byte has to
    // be tested, because C2 also starts ordinary characters: the middle dot in the header is C2 B7
    // and must stay.
    bool c1 = c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(s[i + 1]) <= 0x9F;
    if ((c < 0x20 && c != '\t') || c == 0x7F || c1) {
      out += "\uFFFD";
      // Skips the second byte of the pair, which would otherwise be left behind as broken UTF-8.
      i += c1 ? 1 : 0;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Changes ASCII letters only, so the bytes of multi-byte characters, U+FFFD from printable among
// them, come through whole.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

std::string header(const Report& r) {
  std::string h = r.Component;
  if (!r.Version.empty()) {
    h += " " + r.Version;
  }
  if (!r.ConfigFile.empty()) {
    h += " \u00b7 config " + r.ConfigFile;
  }
  if (!r.User.empty()) {
    h += " \u00b7 checking as " + r.User;
  }
  return printable(h);
}

// Each detail may hold several lines; trailing line feeds are dropped.
void appendDetails(std::string& out, const std::vector<std::string>& details) {
  for (const auto& d : details) {
    // "line one\nline two\n" gives two lines, not a third blank one. A detail that is empty or
    // holds nothing but line feeds still gives one line with just the indent.
    std::string_view rest = d;
    while (!rest.empty() && rest.back() == '\n') {
      rest.remove_suffix(1);
    }
    for (;;) {
      size_t nl = rest.find('\n');
      out += indent;
      // The split comes before printable, which would turn the line feeds into U+FFFD. On the last
      // line nl is npos, and substr then takes all that is left.
      out += printable(rest.substr(0, nl));
      out += '\n';
      if (nl == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(nl + 1);
    }
  }
}

void appendResult(std::string& out, const Result& res, bool verbose, const Paint& paint) {
  // An unknown status has neither symbol nor colour, so its title follows three spaces: two of
  // indent and one separator.
  out += "  " + paint(statusColor(res.Status), statusSymbol(res.Status)) + " " + printable(res.Title);
  if (!res.Message.empty()) {
    out += ": " + printable(res.Message);
  }
  out += '\n';
  if (!res.File.empty()) {
    std::string loc = "at " + printable(res.File);
    if (res.Line > 0) {
      loc += ":" + std::to_string(res.Line);
    }
    out += std::string(indent) + paint(dim, loc) + "\n";
  }
  bool ok = res.Status == StatusOK;
  // Warnings, failures and skipped checks show their details without being asked; a passed check
  // shows them only when verbose, and its fix in neither case.
  if (verbose || !ok) {
    appendDetails(out, res.Details);
  }
  if (!res.Fix.empty() && !ok) {
    out += std::string(indent) + paint(dim, "fix: " + printable(res.Fix)) + "\n";
  }
}

// RFC 3339 with the zone offset ("Z" for UTC) and no fraction.
std::string rfc3339(std::chrono::system_clock::time_point t, int offsetSeconds) {
  using namespace std::chrono;
  // The offset is added first so that the date and time below are local ones: 07:05:09 UTC with
  // 3600 gives 08:05:09+01:00. floor rounds down for times before 1970 too, where a plain cast
  // would round up.
  auto local = floor<seconds>(t) + seconds(offsetSeconds);
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{local - day};
  std::string zone = "Z";
  if (offsetSeconds != 0) {
    // The sign is written separately, so hours and minutes come from the absolute value: -19800
    // seconds are 330 minutes, written "-05:30".
    int m = std::abs(offsetSeconds) / 60;
    zone = fmt::format("{}{:02}:{:02}", offsetSeconds < 0 ? '-' : '+', m / 60, m % 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), zone);
}

// ordered_json keeps members in the order they are assigned, so moving a line here changes the
// printed form. The first five members are written even when empty; the others are left out when
// they hold nothing.
nlohmann::ordered_json resultJSON(const Result& r) {
  nlohmann::ordered_json j;
  j["id"] = r.ID;
  j["category"] = r.Category;
  j["status"] = r.Status;
  j["title"] = r.Title;
  j["message"] = r.Message;
  if (!r.File.empty()) j["file"] = r.File;
  if (r.Line != 0) j["line"] = r.Line;
  if (!r.Key.empty()) j["key"] = r.Key;
  if (!r.Details.empty()) j["details"] = r.Details;
  if (!r.Fix.empty()) j["fix"] = r.Fix;
  return j;
}

// U+2028 and U+2029 end lines in JavaScript: always written as escapes.
std::string escapeLineSeparators(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The two characters are E2 80 A8 and E2 80 A9 in UTF-8. JSON's own syntax is ASCII, so in the
    // dumped document these bytes can only stand inside a string, where the escape means the same
    // character.
    if (s[i] == '\xe2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string_view statusSymbol(std::string_view status) {
  if (status == StatusOK) return "\u2713";
  if (status == StatusWarn) return "!";
  if (status == StatusFail) return "\u2717";
  if (status == StatusSkip) return "-";
  return "";
}

std::string_view statusColor(std::string_view status) {
  if (status == StatusOK) return green;
  if (status == StatusWarn) return yellow;
  if (status == StatusFail) return red;
  if (status == StatusSkip) return dim;
  return "";
}

// Counts of zero are left out: 3 passed, 1 warning, 0 failed and 2 skipped give "3 passed, 1
// warning, 2 skipped". A report whose results all have unknown statuses also ends in "no checks
// ran", since add counts none of them.
std::string summaryLine(const Report& r, const Paint& paint) {
  std::vector<std::string> parts;
  const Summary& s = r.Summary;
  if (s.OK > 0) parts.push_back(paint(green, fmt::format("{} passed", s.OK)));
  if (s.Warn > 0) parts.push_back(paint(yellow, fmt::format("{} {}", s.Warn, s.Warn == 1 ? "warning" : "warnings")));
  if (s.Fail > 0) parts.push_back(paint(red, fmt::format("{} failed", s.Fail)));
  if (s.Skip > 0) parts.push_back(paint(dim, fmt::format("{} skipped", s.Skip)));
  if (parts.empty()) {
    return "no checks ran";
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::string textForm(const Report& r, bool color, bool verbose) {
  Paint paint = painter(color);
  std::string out = paint(bold, header(r)) + "\n";
  std::string previous;
  for (const auto& res : r.Checks) {
    // Compares with the previous result only, so a category that comes back later gets a second
    // heading. Callers who want one heading per category must group the results first.
    if (res.Category != previous) {
      out += "\n" + paint(bold, upper(printable(res.Category))) + "\n";
      previous = res.Category;
    }
    appendResult(out, res, verbose, paint);
  }
  out += "\n" + summaryLine(r, paint) + "\n";
  return out;
}

Error WriteText(const Report& r, Writer& w, bool color, bool verbose) { return w.write(textForm(r, color, verbose)); }

std::string jsonForm(const Report& r) {
  nlohmann::ordered_json j;
  j["schema"] = r.Schema;
  j["component"] = r.Component;
  j["version"] = r.Version;
  if (!r.ConfigFile.empty()) j["configFile"] = r.ConfigFile;
  if (!r.User.empty()) j["user"] = r.User;
  if (!r.Host.empty()) j["host"] = r.Host;
  j["startedAt"] = rfc3339(r.StartedAt, r.StartedAtOffsetSeconds);
  // Set explicitly so that a report without checks prints [] and not null.
  j["checks"] = nlohmann::ordered_json::array();
  for (const auto& c : r.Checks) {
    j["checks"].push_back(resultJSON(c));
  }
  j["summary"] = {{"ok", r.Summary.OK}, {"warn", r.Summary.Warn}, {"fail", r.Summary.Fail}, {"skip", r.Summary.Skip}};
  // Prints the stored field and does not call exitCode(), so the caller must have set it.
  j["exitCode"] = r.ExitCode;
  // With the replace handler, invalid UTF-8 in a message becomes U+FFFD; the library's default is
  // to throw. The false keeps non-ASCII text unescaped, which is why the line separators need
  // their own pass.
  return escapeLineSeparators(j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) + "\n";
}

Error WriteJSON(const Report& r, Writer& w) { return w.write(jsonForm(r)); }

bool UseColor(const Writer& w, bool noColor) {
  if (noColor) {
    return false;
  }
  // The environment is read, never changed, while the program runs.
  const char* nc = std::getenv("NO_COLOR");  // NOLINT(concurrency-mt-unsafe)
  if (nc != nullptr && *nc != '\0') {
    return false;
  }
  const char* term = std::getenv("TERM");  // NOLINT(concurrency-mt-unsafe)
  if (term != nullptr && std::string_view(term) == "dumb") {
    return false;
  }
  auto chr = platform::isCharacterDevice(w);
  // When the device test itself fails, the answer is no colour.
  return chr.ok() && *chr;
}

}  // namespace kryvane::selfcheck
