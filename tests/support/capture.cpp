/*
 * Attaches one string writer to the process-wide logger and attaches the same one again after each
 * flush, so earlier text stays in the result.
 */
#include "support/capture.h"

#include "logger/logger.h"

namespace kryvane::testsupport {

LogCapture::LogCapture() { logger::instance().AddOutput(out_, logger::LogLevel::Trace, 0); }

LogCapture::~LogCapture() { logger::instance().Close(); }

std::string LogCapture::text() {
  logger::instance().Close();
  logger::instance().AddOutput(out_, logger::LogLevel::Trace, 0);
  return out_->text();
}

}  // namespace kryvane::testsupport
