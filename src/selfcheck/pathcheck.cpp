#include "selfcheck/pathcheck.h"

#include <filesystem>
#include <random>

#include "platform/files.h"

namespace kryvane::selfcheck {

namespace {

namespace fs = std::filesystem;

constexpr const char* elevatedSuffix =
    "; run -t from an elevated prompt (Run as administrator), or as SYSTEM, to check it the way the service "
    "(LocalSystem) sees it";

std::string base36(uint64_t v) {
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), digits[v % 36]);
    v /= 36;
  } while (v != 0);
  return out;
}

std::string titleOf(const PathSpec& spec) { return spec.Key.empty() ? spec.Path : spec.Key + " " + spec.Path; }

bool isPermission(const Error& e) { return e && e.is(platform::errPermission()); }

}  // namespace

Error tryRead(const std::string& path, bool isDir) { return platform::probeRead(path, isDir); }
Error tryOpenWrite(const std::string& path) { return platform::probeOpenWrite(path); }
Error tryExec(const std::string& path) { return platform::probeExecute(path); }

Error tryCreate(const std::string& dir) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int i = 0; i < 10; ++i) {
    std::string path = (fs::path(dir) / (".kryvane-selfcheck-" + base36(rng()))).string();
    Error e = platform::probeCreate(path);
    if (!e || !e.is(platform::errExist())) return e;
  }
  return errorf("cannot find an unused .kryvane-selfcheck-* name in {}", dir);
}

bool kindMatchesDirect(platform::PathKind kind, Kind want) {
  if (want == KindFile) return kind == platform::PathKind::Regular;
  if (want == KindDir) return kind == platform::PathKind::Directory;
  if (want == KindSocket) return kind == platform::PathKind::Socket;
  return true;
}

PathChecker::PathChecker(std::string user, bool asService) : user_(std::move(user)), asService_(asService) {}

Result PathChecker::failed(const PathSpec& spec, const Error& err, const std::string& message) const {
  if (!asService_ && isPermission(err)) return Skip("files.access", titleOf(spec), message + elevatedSuffix);
  return Fail("files.access", titleOf(spec), message);
}

Result PathChecker::missingDirect(const PathSpec& spec) const {
  std::string base = "does not exist";
  if (!spec.MissingNote.empty()) base += "; " + spec.MissingNote;
  const std::string title = titleOf(spec);
  if (spec.Creates) {
    const std::string d = fs::path(spec.Path).lexically_normal().parent_path().string();
    kryvane::Result<platform::PathInfo> dinfo = platform::pathInfo(d);
    if (!dinfo.ok() && dinfo.error().is(platform::errNotExist())) {
      return Fail("files.access", title, "{}, and neither does its directory {}, so it cannot be created", base, d);
    }
    if (Error e = tryCreate(d)) {
      return failed(spec, e, fmt::format("does not exist, and {} cannot create it in {}: {}", user_, d, e));
    }
    return Skip("files.access", title, "{} ({} can create it in {})", base, user_, d);
  }
  if (spec.Optional) return Skip("files.access", title, base);
  return Fail("files.access", title, base);
}

Result PathChecker::checkPathDirect(const PathSpec& spec) const {
  if (spec.Path.empty()) return Fail("files.access", spec.Key, "no path is configured");
  const std::string title = titleOf(spec);
  if (!fs::path(spec.Path).is_absolute()) {
    return Warn("files.access", title, "is a relative path; the service resolves it against its working directory");
  }
  kryvane::Result<platform::PathInfo> info = platform::pathInfo(spec.Path);
  if (!info.ok()) {
    if (info.error().is(platform::errNotExist())) return missingDirect(spec);
    return failed(spec, info.error(), fmt::format("{} cannot reach it: {}", user_, info.error()));
  }
  if (!kindMatchesDirect(info->kind, spec.Kind)) {
    return Fail("files.access", title, "is not {}", spec.Kind.String());
  }
  const bool isDir = info->kind == platform::PathKind::Directory;
  std::vector<std::string> failedNames;
  Error kept;
  auto attempt = [&](const char* name, const Error& e) {
    if (!e) return;
    failedNames.emplace_back(name);
    if (!kept || (isPermission(kept) && !isPermission(e))) kept = e;
  };
  if ((spec.Need & AccessRead) != 0) attempt("read", tryRead(spec.Path, isDir));
  if ((spec.Need & AccessWrite) != 0) attempt("write", isDir ? tryCreate(spec.Path) : tryOpenWrite(spec.Path));
  if ((spec.Need & AccessExec) != 0 && !isDir) attempt("execute", tryExec(spec.Path));
  if (!failedNames.empty()) {
    return failed(spec, kept, fmt::format("{} cannot {}: {}", user_, fmt::join(failedNames, " or "), kept));
  }
  std::vector<std::string> can;
  if ((spec.Need & AccessRead) != 0) can.emplace_back("read");
  if ((spec.Need & AccessWrite) != 0) can.emplace_back("write");
  if ((spec.Need & AccessExec) != 0) can.emplace_back(isDir ? "enter" : "execute");
  if (can.empty()) can.emplace_back("reach");
  return OK("files.access", title, "{} can {}", user_, fmt::join(can, ", "));
}

std::vector<Result> PathChecker::checkPathsDirect(const std::vector<PathSpec>& specs) const {
  std::vector<Result> out;
  out.reserve(specs.size());
  for (const auto& s : specs) out.push_back(checkPathDirect(s));
  return out;
}

}  // namespace kryvane::selfcheck
