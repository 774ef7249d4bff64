/*
 * Builds findings and counts them into a report. Refinements copy the finding and leave the one
 * they were called on unchanged, so a shared base can be refined in several ways. fill completes
 * what a check returned, and Report::add then counts and stores it without filling anything in
 * itself.
 */
#include "selfcheck/report.h"

namespace kryvane::selfcheck {

const std::vector<std::string_view> Categories = {"config", "version", "files", "network", "system", "selinux", "logs"};

Result Result::At(std::string file, int64_t line, std::string key) const {
  Result r = *this;
  r.File = std::move(file);
  r.Line = line;
  r.Key = std::move(key);
  return r;
}

Result Result::WithDetails(const std::vector<std::string>& lines) const {
  Result r = *this;
  std::vector<std::string> details;
  details.reserve(Details.size() + lines.size());
  details.insert(details.end(), Details.begin(), Details.end());
  details.insert(details.end(), lines.begin(), lines.end());
  r.Details = std::move(details);
  return r;
}

Result Result::WithFixText(std::string fix) const {
  Result r = *this;
  r.Fix = std::move(fix);
  return r;
}

Result newResult(std::string_view status, std::string id, std::string title, std::string message) {
  Result r;
  r.Status = std::string(status);
  r.ID = std::move(id);
  r.Title = std::move(title);
  r.Message = std::move(message);
  return r;
}

void Report::add(Result r) {
  // Refers into r, so the counting has to be done before r is moved into Checks below.
  const std::string& s = r.Status;
  if (s == StatusOK) {
    ++Summary.OK;
  } else if (s == StatusWarn) {
    ++Summary.Warn;
  } else if (s == StatusFail) {
    ++Summary.Fail;
  } else if (s == StatusSkip) {
    ++Summary.Skip;
  }
  Checks.push_back(std::move(r));
}

int Report::exitCode() const {
  if (Summary.Fail > 0) {
    return 2;
  }
  if (Summary.Warn > 0) {
    return 1;
  }
  return 0;
}

std::string categoryFromID(std::string_view id) { return std::string(id.substr(0, id.find('.'))); }

size_t categoryRank(std::string_view category) {
  for (size_t i = 0; i < Categories.size(); ++i) {
    if (Categories[i] == category) {
      return i;
    }
  }
  return Categories.size();
}

Result fill(Result r, const Check& c) {
  if (r.ID.empty()) {
    r.ID = c.ID;
  }
  if (r.Title.empty()) {
    r.Title = c.Title;
  }
  if (r.Category.empty()) {
    // The ID was completed above, so a result without one takes the check's category. With an ID
    // of its own it is filed by that: "system.fips" returned from the check "network.backend" goes
    // under "system".
    r.Category = r.ID == c.ID ? c.Category : categoryFromID(r.ID);
  }
  return r;
}

}  // namespace kryvane::selfcheck
