// The check engine: runs checks one after another, each under its own
// deadline, gathers their findings into one report sorted by category, and
// turns the report into the process's exit code.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/writer.h"
#include "selfcheck/report.h"

namespace kryvane::selfcheck {

inline constexpr std::chrono::seconds defaultCheckTimeout{5};

// Runs the checks and returns the report (nothing is printed).
Report Run(const Context& ctx, const Meta& meta, const std::vector<Check>& checks, const Options& opts);

// Runs one check with a deadline `timeout` after now (bounded by ctx) and
// returns its completed results. A check that throws yields exactly one
// "fail" finding, "the check itself crashed: ...", with a stack trace.
std::vector<Result> runOne(const Context& ctx, const Check& check, std::chrono::nanoseconds timeout);

// Runs the checks, writes the report (JSON or text) to `out`, and returns
// the exit code: the report's, or 3 when the report could not be written
// (the reason then goes to `errOut`).
int Execute(const Context& ctx, const Meta& meta, const std::vector<Check>& checks, const Options& opts, Writer& out,
            Writer& errOut);
// The same on standard output and standard error.
int Execute(const Context& ctx, const Meta& meta, const std::vector<Check>& checks, const Options& opts);

// The name of the account the process runs as; empty when unknown.
std::string CurrentUser();

}  // namespace kryvane::selfcheck
