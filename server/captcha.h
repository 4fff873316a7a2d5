// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The captcha image of the member area: a 79×27 24-bit BMP (the box shows the picture as it
// comes, at that size). The code is drawn with stroke glyphs in one of several designs, each
// glyph bent, sheared, rotated and sized on its own, the whole warped, over a mottled ground with
// crossing lines and specks: easy for a person at that size, no clean shapes for a program to
// cut apart and match.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace xybox::server {

// Letters and digits a reader cannot mix up once drawn warped: none of 0/O/D, 1/I, 5/S, 8/B,
// 2/Z, 6/G, U/V has both sides in. Answers are compared ignoring case.
inline constexpr std::string_view kCaptchaAlphabet = "ABCEFGHJKMNPQRTVWXY234579";

inline constexpr int kCaptchaWidth = 79;
inline constexpr int kCaptchaHeight = 27;

// Letters (either case) and digits are drawn; other characters leave their place empty. With a
// seed the drawing is the same for the same code and seed: a server whose captcha is fixed for
// tests draws its n-th picture the same way in every run, so what is measured on the pictures
// does not change from run to run.
std::string captcha_bmp(const std::string& code, std::optional<std::uint32_t> seed = std::nullopt);

}  // namespace xybox::server
