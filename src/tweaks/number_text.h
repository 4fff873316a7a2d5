// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Numbers typed by the user or sent by the server, read the way the box has always read them:
// full-width characters count as their half-width forms, then the leading number is taken and
// anything after it ignored; a text that does not begin with a number reads as 0.
#include <cstdint>
#include <string>
#include <string_view>

namespace xybox {

// Full-width forms U+FF01..U+FF5E become ASCII U+0021..U+007E and the ideographic space U+3000
// a blank; everything else stays as it is.
std::string fold_full_width(std::string_view text);

// Leading blanks skipped, optional sign, decimal digits; the fraction is dropped. Values beyond
// the 32-bit range are held at its ends.
std::int32_t text_to_int(std::string_view text);

// As the C library's atof reads it (after folding): leading blanks, sign, digits, fraction,
// exponent; reading stops at the first other character. Independent of the process's locale.
double text_to_double(std::string_view text);

// printf's "%.13g". A value that is not finite (a rate of 0 divides by zero) is shown as "0": the
// converter has nothing sensible to show then, and "inf" or "nan" would only be read back as 0 by
// the next conversion anyway.
std::string format_g13(double value);

}  // namespace xybox
