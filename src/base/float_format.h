// Shortest decimal texts of floating-point numbers, in the three layouts that
// the system writes. Each text reads back as the same number of its width
// (pass `single` for 32-bit floats, which are never widened first).
#pragma once

#include <string>

namespace vesk {

// General form: plain decimal when the decimal exponent lies in [-4, 6),
// otherwise exponent form with a sign and at least two digits:
// 0, 3.25, 123456, 1.234567e+06, 1e-05. Infinities "+Inf"/"-Inf", "NaN".
std::string FormatFloatGeneral(double v, bool single = false);

// JSON/ECMAScript form: plain when 0 or the magnitude lies in [1e-6, 1e21),
// otherwise exponent form with a sign and no leading zeros: 1e-7, 2.5e+21.
std::string FormatFloatJson(double v, bool single = false);

// Plain decimal, never an exponent: 1e+21 is "1000000000000000000000".
std::string FormatFloatPlain(double v, bool single = false);

}  // namespace vesk
