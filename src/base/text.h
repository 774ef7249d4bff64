// Text helpers for the verbs of the system's messages that fmt has no twin
// for: %q (quote), a time span (durationText), and an absent value (<nil>).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kryvane {

inline constexpr std::string_view nilText = "<nil>";

// A double-quoted string with backslash escapes: \" \\ \a \b \f \n \r \t \v,
// other control and non-printable characters as \xNN, \uNNNN or \UNNNNNNNN,
// and bytes that are not valid UTF-8 as \xNN.
std::string quote(std::string_view s);

// A span in hours, minutes and seconds with the smallest unit that shows it
// whole: "1h2m3.5s", "1m30s", "500ms", "1.5µs", "10ns", "0s".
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

// s without leading and trailing ASCII white space (space, \t, \n, \r, \v, \f).
std::string_view trimSpace(std::string_view s);
// Every character mapped to its Unicode lower case; invalid bytes kept.
std::string toLowerUnicode(std::string_view s);

// s with every UTF-8 code point passed through f; bytes that are not UTF-8
// are kept as they are.
std::string mapRunes(std::string_view s, int32_t (*f)(int32_t));
// One code point's Unicode lower case.
int32_t toLowerRune(int32_t cp);

// The longest error text taken from what a peer sent (a body, a file).
inline constexpr size_t maxPeerText = 4096;
// `s` when it fits in `max` bytes; otherwise its first bytes (cut on a
// character boundary) and a marker with the full length, so that texts
// from peers cannot flood a log that repeats them.
std::string clipText(std::string_view s, size_t max = maxPeerText);
// How an error shows bytes that have not verified (a body that should have
// been a signature): their length and at most `max` of them, quoted, with
// every byte outside printable ASCII, the quote and the backslash escaped
// ("\\x1b"), so that what a peer sent can neither fill a log nor pass on
// control sequences.
std::string unverifiedExcerpt(std::string_view s, size_t max = 64);
bool equalFoldASCII(std::string_view a, std::string_view b);

}  // namespace kryvane
