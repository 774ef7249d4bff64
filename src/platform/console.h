// The standard streams as Writers, the console behind them, and the
// platform's plain line logger (lines prefixed with the local date and
// time, to standard error).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "base/writer.h"

namespace kryvane::platform {

// Process-wide writers for the standard streams; each call returns the same
// object, so they can be compared by identity.
const std::shared_ptr<Writer>& standardOutput();
const std::shared_ptr<Writer>& standardError();

// The plain line logger: writes "YYYY/MM/DD HH:MM:SS <line>\n" to its
// destination, standard error unless redirected.
void plainLog(std::string_view line);
// Redirects plain lines (nullptr: back to standard error). The writer gets
// the prefixed line.
void setPlainLogDestination(std::shared_ptr<Writer> w);

// Whether the writer is a character device (a console or terminal). Fails
// when the writer's status cannot be read or it is not backed by a file.
Result<bool> isCharacterDevice(const Writer& w);

// Switches the console behind `w` (null: none) into a mode that shows
// colour sequences. `restore` puts the old mode back (it may do nothing);
// `ok` is false only when the console refused the change, and colour must
// then stay off. Output that is not a console answers ok, since whether to
// colour is decided later for it.
struct ConsoleColour {
  std::function<void()> restore;
  bool ok = true;
};
ConsoleColour enableConsoleColour(const Writer* w);

}  // namespace kryvane::platform
