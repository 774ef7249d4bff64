/*
 * Runs self-checks one by one and gathers their findings into a report. Run sorts a copy of the
 * checks by category and passes each to runOne, which gives it a context with its own deadline and
 * turns an exception into a failed finding. The findings are sorted again, added to the report and
 * counted into its exit code. Execute then writes the report as JSON or text.
 */
#include "selfcheck/engine.h"

#include <algorithm>
#include <exception>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/stacktrace.h"
#include "platform/system.h"
#include "selfcheck/render.h"

namespace kryvane::selfcheck {

namespace {

// The text of the exception being handled.
std::string currentExceptionText() {
  try {
    // Rethrows the exception in flight to sort it by type, so this may be called only from inside
    // a catch handler; with none active, a bare throw ends the process.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? s : "";
  } catch (...) {
    return "exception of type " + platform::currentExceptionTypeName();
  }
}

Result crashResult(const Check& check, const std::string& what, const std::string& typeName, const std::string& trace) {
  Result r = Fail(check.ID, check.Title, "the check itself crashed: {}", what);
  return fill(r.WithDetails("exception " + typeName + " caught in the check's caller:\n" + trace), check);
}

}  // namespace

std::vector<Result> runOne(const Context& ctx, const Check& check, std::chrono::nanoseconds timeout) {
  // The derived context's timer ends with `limited` on every road.
  auto limited = withTimeout(ctx, std::chrono::duration_cast<Clock::duration>(timeout));
  // Cancels the context on every way out, including the return from the catch block.
  struct Release {
    CancelFunc cancel;
    ~Release() { cancel(); }
  } release{limited.cancel};

  std::vector<Result> got;
  try {
    // A check without a function gives no findings.
    if (check.Run) {
      got = check.Run(limited.ctx);
    }
  } catch (...) {
    std::string typeName = platform::currentExceptionTypeName();
    std::string what = currentExceptionText();
    // The stack is already unwound here, so the trace shows who called the check, not where it
    // threw.
    return {crashResult(check, what, typeName, platform::stackTrace())};
  }
  std::vector<Result> out;
  out.reserve(got.size());
  for (auto& r : got) {
    out.push_back(fill(std::move(r), check));
  }
  return out;
}

Report Run(const Context& ctx, const Meta& meta, const std::vector<Check>& checks, const Options& opts) {
  std::vector<Check> sorted = checks;
  for (auto& c : sorted) {
    if (c.Category.empty()) {
      c.Category = categoryFromID(c.ID);
    }
  }
  // Stable, so checks of one category run in the order the caller gave.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Check& a, const Check& b) { return categoryRank(a.Category) < categoryRank(b.Category); });

  Report rep;
  rep.Component = meta.Component;
  rep.Version = meta.Version;
  rep.ConfigFile = meta.ConfigFile;
  rep.User = meta.User;
  auto host = platform::hostName();
  rep.Host = host.ok() ? *host : "";
  rep.StartedAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  rep.StartedAtOffsetSeconds = platform::localTime(rep.StartedAt).utcOffsetSeconds;

  // Zero or a negative timeout selects the default.
  std::chrono::nanoseconds timeout = opts.Timeout.count() > 0 ? opts.Timeout : defaultCheckTimeout;
  std::vector<Result> all;
  for (const auto& c : sorted) {
    auto results = runOne(ctx, c, timeout);
    std::move(results.begin(), results.end(), std::back_inserter(all));
  }
  // Sorted a second time because a finding may carry another category than its check: a "system"
  // check can return a "logs" finding.
  std::stable_sort(all.begin(), all.end(), [](const Result& a, const Result& b) {
    return categoryRank(a.Category) < categoryRank(b.Category);
  });
  for (auto& r : all) {
    rep.add(std::move(r));
  }
  rep.ExitCode = rep.exitCode();
  return rep;
}

int Execute(const Context& ctx, const Meta& meta, const std::vector<Check>& checks, const Options& opts, Writer& out,
            Writer& errOut) {
  Report rep = Run(ctx, meta, checks, opts);
  Error err = opts.JSON ? WriteJSON(rep, out) : WriteText(rep, out, UseColor(out, opts.NoColor), opts.Verbose);
  if (err) {
    (void)errOut.write("writing the report: " + err.text() + "\n");
    // Replaces the report's own code, even if that was 0.
    return 3;
  }
  return rep.ExitCode;
}

int Execute(const Context& ctx, const Meta& meta, const std::vector<Check>& checks, const Options& opts) {
  return Execute(ctx, meta, checks, opts, *platform::standardOutput(), *platform::standardError());
}

std::string CurrentUser() {
  auto u = platform::currentUserName();
  return u.ok() ? *u : "";
}

}  // namespace kryvane::selfcheck
