// The two printed forms of a report: text for an administrator (grouped by
// category, a symbol and optional colour per status, a summary line) and
// indented JSON for programs.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/writer.h"
#include "selfcheck/report.h"

namespace kryvane::selfcheck {

// Writes the text form with one write; returns the write error.
Error WriteText(const Report& r, Writer& w, bool color, bool verbose);
// The text form as WriteText writes it.
std::string textForm(const Report& r, bool color, bool verbose);

// Writes the JSON form (two-space indentation, "<", ">" and "&" as they
// are, a final line feed); returns the write error.
Error WriteJSON(const Report& r, Writer& w);
std::string jsonForm(const Report& r);

// Paints a text with a colour sequence (or leaves it as it is).
using Paint = std::function<std::string(std::string_view color, std::string_view text)>;
// The last line of the text form.
std::string summaryLine(const Report& r, const Paint& paint);

std::string_view statusSymbol(std::string_view status);
std::string_view statusColor(std::string_view status);

// Whether text written to `w` is to be coloured: never with noColor, with a
// non-empty NO_COLOR, with TERM=dumb, or when `w` is not a character device.
bool UseColor(const Writer& w, bool noColor);

}  // namespace kryvane::selfcheck
