/*
 * Builds decimal texts from the shortest round-trip digits that std::to_chars gives in scientific
 * form. Decompose splits that text into sign, digit string and decimal exponent; Plain and
 * Exponent lay those parts out. Each public function handles NaN, infinities and zero first, then
 * picks a layout by exponent or by magnitude.
 */
#include "base/float_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace vesk {
namespace {

// Shortest round-trip digits and decimal exponent: value = 0.d1d2... * 10^point.
struct Digits {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros; "0" for zero
  int exp10 = 0;       // exponent of the first digit (d1.d2d3... x 10^exp10)
};

// Example: 1234.5 prints as "1.2345e+03", giving digits "12345" and exp10 3. With `single` the
// value is rounded to float first, so the digits are those of the 32-bit value.
Digits Decompose(double v, bool single) {
  char buf[64];
  std::to_chars_result r =
      single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                             std::chars_format::scientific)
             : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  Digits d;
  if (!s.empty() && s[0] == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  d.exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
  for (char c : mant)
    if (c != '.') d.digits += c;
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// Three cases by exp10. Digits "25" with exp10 -3 give 0.0025. Digits "15" with exp10 3 give 1500.
// Digits "12345" with exp10 1 give 12.345, the point falling inside the digits.
std::string Plain(const Digits& d) {
  std::string out = d.negative ? "-" : "";
  int n = static_cast<int>(d.digits.size());
  if (d.exp10 < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.exp10 - 1), '0');
    out += d.digits;
  } else if (d.exp10 + 1 >= n) {
    out += d.digits;
    out.append(static_cast<size_t>(d.exp10 + 1 - n), '0');
  } else {
    out += d.digits.substr(0, static_cast<size_t>(d.exp10 + 1));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(d.exp10 + 1));
  }
  return out;
}

// Digits "1" with exp10 -5 and min_exp_digits 2 give 1e-05.
std::string Exponent(const Digits& d, int min_exp_digits) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += d.exp10 < 0 ? '-' : '+';
  std::string e = std::to_string(std::abs(d.exp10));
  if (static_cast<int>(e.size()) < min_exp_digits) e.insert(0, min_exp_digits - e.size(), '0');
  return out + e;
}

bool Special(double v, std::string& out) {
  if (std::isnan(v)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out = v < 0 ? "-Inf" : "+Inf";
    return true;
  }
  return false;
}

}  // namespace

std::string FormatFloatGeneral(double v, bool single) {
  std::string s;
  if (Special(v, s)) return s;
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  Digits d = Decompose(v, single);
  // 123456 has exp10 5 and stays plain; 1234567 has exp10 6 and becomes 1.234567e+06.
  if (d.exp10 < -4 || d.exp10 >= 6) return Exponent(d, 2);
  return Plain(d);
}

std::string FormatFloatJson(double v, bool single) {
  std::string s;
  if (Special(v, s)) return s;
  if (v == 0) return "0";
  Digits d = Decompose(v, single);
  // The magnitude is taken after rounding to float when `single`, the same value whose digits
  // Decompose produced.
  double mag = std::fabs(single ? static_cast<double>(static_cast<float>(v)) : v);
  if (mag < 1e-6 || mag >= 1e21) return Exponent(d, 1);
  return Plain(d);
}

std::string FormatFloatPlain(double v, bool single) {
  std::string s;
  if (Special(v, s)) return s;
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  return Plain(Decompose(v, single));
}

}  // namespace vesk
