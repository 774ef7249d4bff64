// Text helpers for the verbs of the system's messages that fmt has no twin
// for: %q (quote), a time span (durationText), and an absent value (<nil>).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kryvane {

inline constexpr std::string_view nilText = "<nil>";

// A double-quoted string with Go-style escapes: \" \\ \a \b \f \n \r \t \v,
// other control and non-printable characters as \xNN, \uNNNN or \UNNNNNNNN,
// and bytes that are not valid UTF-8 as \xNN.
std::string quote(std::string_view s);

// A span as Go writes one: "1h2m3.5s", "1m30s", "500ms", "1.5µs", "10ns", "0s".
std::string durationText(std::chrono::nanoseconds d);
template <typename Rep, typename Period>
std::string durationText(std::chrono::duration<Rep, Period> d) {
  return durationText(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// Decodes one UTF-8 sequence at s[i]. Returns the code point and sets `len`
// to its length; returns -1 with len 1 for an invalid or truncated sequence
// (overlong forms and surrogates are invalid).
int32_t decodeUTF8(std::string_view s, size_t i, size_t& len);
// Appends the UTF-8 encoding of code point cp.
void appendUTF8(std::string& out, int32_t cp);

std::string toLowerASCII(std::string_view s);
// Every character mapped to its Unicode lower case; invalid bytes kept.
std::string toLowerUnicode(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);

}  // namespace kryvane
