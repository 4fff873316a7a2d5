// SPDX-License-Identifier: GPL-3.0-or-later
#include "tweaks/number_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace xybox {
namespace {

// Each case pairs an input with the int32 that text_to_int must return. Full-width digits and
// signs are folded first and leading blanks, the ideographic space among them, are skipped.
// Reading stops at the first non-digit, text with no leading number gives 0, and values beyond the
// int32 range clamp to its limits.
TEST(NumberTextTest, IntegersFoldFullWidthAndTakeTheLeadingNumber) {
    struct Case {
        const char* text;
        std::int32_t value;
    } cases[] = {
        {"10", 10},
        {"2.5", 2},
        {"abc", 0},
        {"", 0},
        {"０６０", 60},
        {"－１２", -12},
        {"　 +7x", 7},
        {"-0", 0},
        {"1 2", 1},
        {"x12", 0},
        {"99999999999", std::numeric_limits<std::int32_t>::max()},
        {"-99999999999", std::numeric_limits<std::int32_t>::min()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_to_int(c.text), c.value) << c.text;
}

// Each case goes through both text_to_double and format_g13, so the expected text shows at most
// thirteen significant digits, no trailing zeros, and an exponent once the value needs one.
TEST(NumberTextTest, DoublesReadAsAtofAndPrintAsThirteenDigits) {
    struct Case {
        const char* text;
        const char* printed;
    } cases[] = {
        {"2.5", "2.5"},
        {"  -1e3abc", "-1000"},
        {"１.２５", "1.25"},
        {".5", "0.5"},
        {"abc", "0"},
        {"0.1", "0.1"},
        {"123456789012345", "1.234567890123e+14"},
        {"0.00001", "1e-05"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_g13(text_to_double(c.text)), c.printed) << c.text;
    EXPECT_EQ(format_g13(1.0 / 3.0), "0.3333333333333");
    // Values that are not finite print as "0".
    EXPECT_EQ(format_g13(std::numeric_limits<double>::infinity()), "0");
    EXPECT_EQ(format_g13(std::numeric_limits<double>::quiet_NaN()), "0");
}

TEST(NumberTextTest, OnlyFullWidthFormsAreFolded) {
    // Full-width letters, punctuation and the ideographic space fold to ASCII, while other CJK
    // characters pass through unchanged.
    EXPECT_EQ(fold_full_width("ＡＢｃ！～　中文"), "ABc!~ 中文");
    EXPECT_EQ(fold_full_width("\xEF\xBC"), "\xEF\xBC") << "a cut-off sequence stays as it is";
}

}  // namespace
}  // namespace xybox
