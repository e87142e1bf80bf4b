/*
 * Turns environment values into text or nanosecond durations. Duration hands the result of Get to
 * ParseDuration, so a malformed default fails just as a malformed variable does. ParseDuration
 * walks the text once, adding up number-and-unit pairs as an unsigned magnitude, and applies the
 * sign last.
 */
#include "env/env.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "env/texts.hpp"

namespace zephlin::env {

namespace {

// 2^63, the magnitude of the lowest int64 value and one more than the highest, so sums stay
// unsigned until the sign is applied.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

// Quotes the way the duration errors always have: printable ASCII as is (with '"' and '\\'
// escaped), every other byte as \xNN.
std::string QuoteText(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  // Unsigned, so bytes from 0x80 up compare and shift as 128 to 255, not as negative numbers.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::pair<std::chrono::nanoseconds, Error> Invalid(std::string_view orig) {
  return {std::chrono::nanoseconds{0}, Error::New(texts::kInvalidDuration + QuoteText(orig))};
}

std::optional<std::uint64_t> UnitScale(std::string_view u) {
  if (u == "ns") return 1;
  // Micro is accepted in UTF-8 both as the micro sign (U+00B5) and as the Greek mu (U+03BC).
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000'000;
  if (u == "s") return 1000'000'000;
  if (u == "m") return 60ULL * 1000'000'000;
  if (u == "h") return 3600ULL * 1000'000'000;
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::pair<std::chrono::nanoseconds, Error> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" pass too, while "00" goes on and fails for its
  // missing unit.
  if (s == "0") return {std::chrono::nanoseconds{0}, Error()};
  if (s.empty()) return Invalid(orig);

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(orig);

    // Integer part; overflow is an error.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Tested before multiplying: v then reaches at most kLimit + 9, which cannot wrap 64 bits.
      if (v > kLimit / 10) return Invalid(orig);
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return Invalid(orig);
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction; digits beyond what fits are dropped, not an error.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool overflow = false;
      // After an overflow the loop still walks the digits, so that j covers them and the unit is
      // found behind them.
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return Invalid(orig);

    // The unit runs up to the next digit or dot, which splits "1h30m" into two pairs; a space
    // counts as part of the unit and makes it unknown.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    if (u == 0) {
      return {std::chrono::nanoseconds{0}, Error::New(texts::kMissingUnit + QuoteText(orig))};
    }
    const std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    const auto unit = UnitScale(unitText);
    if (!unit) {
      return {std::chrono::nanoseconds{0},
              Error::New(texts::kUnknownUnit + QuoteText(unitText) + texts::kInDuration + QuoteText(orig))};
    }
    if (v > kLimit / *unit) return Invalid(orig);
    v *= *unit;
    if (f > 0) {
      // For "1.5s", f is 5 and scale 10, so 500000000 is added to the 1000000000 in v; parts of a
      // nanosecond are cut off.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kLimit) return Invalid(orig);
    }
    total += v;
    if (total > kLimit) return Invalid(orig);
  }
  if (neg) {
    // -2^63 is representable; the unsigned negation keeps it exact.
    return {std::chrono::nanoseconds{static_cast<std::int64_t>(0 - total)}, Error()};
  }
  if (total > kLimit - 1) return Invalid(orig);
  return {std::chrono::nanoseconds{static_cast<std::int64_t>(total)}, Error()};
}

// The view points into the environment's storage or at defaultValue, so copy it before the
// variable changes.
std::string_view Get(const char* name, std::string_view defaultValue) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return defaultValue;
  return v;
}

std::pair<std::chrono::nanoseconds, Error> Duration(const char* name, std::string_view defaultValue) {
  return ParseDuration(Get(name, defaultValue));
}

}  // namespace zephlin::env
