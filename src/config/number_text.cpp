/*
 * Parses integer and decimal float text strictly, with no partial matches. ParseIntText removes a
 * sign and picks the base from a prefix. ParseDigits then builds an unsigned magnitude with an
 * overflow check, and the sign is applied only after that magnitude is checked against the int64
 * range. ParseFloatText checks the whole text against a strict grammar by hand and only then lets
 * strtod compute the value.
 */
#include "config/number_text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace vesk::config {
namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 is larger than any base that ParseDigits takes, so its base check rejects every other
  // character.
  return 99;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<uint64_t> ParseDigits(std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  for (char c : digits) {
    int d = DigitValue(c);
    if (d >= base) return std::nullopt;
    // Refuses the digit before multiplying whenever v * base + d would pass the uint64 maximum, so
    // the value never wraps.
    if (v > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return v;
}

std::optional<int64_t> ParseIntText(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // Only text of two or more characters can carry a prefix, so "0" alone is decimal zero, "010"
  // reads the digits "10" as octal 8, and "08" fails.
  if (text.size() >= 2 && text[0] == '0') {
    char p = text[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      text.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      text.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      text.remove_prefix(2);
    } else {
      base = 8;  // a leading zero reads as octal
      text.remove_prefix(1);
    }
  }
  std::optional<uint64_t> magnitude = ParseDigits(text, base);
  if (!magnitude) return std::nullopt;
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // A negative magnitude may be one more than the positive limit, so "-9223372036854775808"
    // passes and "9223372036854775808" fails.
    if (*magnitude > limit + 1) return std::nullopt;
    return static_cast<int64_t>(0 - *magnitude);  // two's complement: -2^63 included
  }
  if (*magnitude > limit) return std::nullopt;
  return static_cast<int64_t>(*magnitude);
}

std::optional<double> ParseFloatText(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < text.size() && IsDigit(text[i])) ++i, ++int_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) ++i, ++frac_digits;
  }
  // A bare sign, a lone point or empty text has no digits and fails here; "5." and ".5" both pass.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < text.size() && IsDigit(text[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // Trailing text such as a blank or "1.5x" fails, so strtod only sees text it reads to the end.
  if (i != text.size()) return std::nullopt;
  // strtod on a checked, NUL-terminated copy: the syntax above is a subset of
  // what it accepts, and the program never changes the "C" numeric locale.
  std::string copy(text);
  errno = 0;
  double v = std::strtod(copy.c_str(), nullptr);
  // Overflow fails, but underflow to a tiny or zero value keeps strtod's result even when ERANGE
  // is set.
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

}  // namespace vesk::config
