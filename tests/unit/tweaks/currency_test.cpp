// SPDX-License-Identifier: GPL-3.0-or-later
#include "tweaks/currency.h"

#include "tweaks_test_support.h"

namespace xybox {
namespace {

namespace tf = tools_forms;

// The three currency box texts as one value. It is comparable and printable so that a failed
// EXPECT_EQ shows all three boxes.
struct Boxes {
    std::string yuan, gold, silver;
    bool operator==(const Boxes&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Boxes& b) {
    return os << "{" << b.yuan << ", " << b.gold << ", " << b.silver << "}";
}

// The destructor resets the shared box configuration, so rates from set_rates do not leak into
// later tests.
class CurrencyTest : public ::testing::Test {
  protected:
    test::FakeUi ui{test::tools_test_forms()};

    CurrencyTest() { register_tools_handlers(ui); }
    ~CurrencyTest() override { reset_box_config_for_tests(); }

    // gold is the number of gold per yuan and silver the number of silver per gold. With rates 10
    // and 400, one yuan is 10 gold and 4000 silver.
    void set_rates(int gold, int silver) {
        update_box_config([&](BoxConfig& c) {
            c.currency_gold = gold;
            c.currency_silver = silver;
        });
    }
    Boxes boxes() {
        return {ui.text(ui::kMain, tf::kYuanEdit), ui.text(ui::kMain, tf::kGoldEdit),
                ui.text(ui::kMain, tf::kSilverEdit)};
    }
};

// Each case uses a fresh FakeUi with handlers registered, so text typed in an earlier case cannot
// take part. The fresh UI shares the box configuration, which each case sets. With rates 3 and 7,
// typing 1 into silver gives gold 1/7, shown to 13 digits as 0.1428571428571. Yuan is then that
// shown figure divided by 3. Only the leading number is read: " -2e3x" counts as -2000 yuan, and
// the full-width "１.５元" counts as 1.5.
TEST_F(CurrencyTest, TypingIntoAnyBoxConvertsTheOtherTwo) {
    struct Case {
        int gold_rate, silver_rate;
        const char* box;
        const char* typed;
        Boxes expected;
    };
    const Case cases[] = {
        {10, 400, tf::kYuanEdit, "1", {"1", "10", "4000"}},
        {10, 400, tf::kSilverEdit, "4000", {"1", "10", "4000"}},
        {10, 400, tf::kGoldEdit, "25", {"2.5", "25", "10000"}},
        {3, 7, tf::kYuanEdit, "1", {"1", "3", "21"}},
        {3, 7, tf::kGoldEdit, "1", {"0.3333333333333", "1", "7"}},
        // Yuan is computed from the gold figure as shown (13 digits): 1/21 would end in ...05.
        {3, 7, tf::kSilverEdit, "1", {"0.04761904761903", "0.1428571428571", "1"}},
        {10, 400, tf::kYuanEdit, "abc", {"abc", "0", "0"}},
        {10, 400, tf::kYuanEdit, "１.５元", {"１.５元", "15", "6000"}},
        {10, 400, tf::kYuanEdit, " -2e3x", {" -2e3x", "-20000", "-8000000"}},
        {10, 400, tf::kYuanEdit, "1e300", {"1e300", "1e+301", "4e+303"}},
        // Rates of 0 (never provisioned): nothing to divide by, the boxes show 0.
        {0, 0, tf::kGoldEdit, "25", {"0", "25", "0"}},
        {0, 400, tf::kSilverEdit, "400", {"0", "1", "400"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.box) + " " + c.typed);
        test::FakeUi fresh(test::tools_test_forms());
        register_tools_handlers(fresh);
        set_rates(c.gold_rate, c.silver_rate);
        fresh.type(ui::kMain, c.box, c.typed);
        EXPECT_EQ((Boxes{fresh.text(ui::kMain, tf::kYuanEdit), fresh.text(ui::kMain, tf::kGoldEdit),
                         fresh.text(ui::kMain, tf::kSilverEdit)}),
                  c.expected);
    }
}

// Emptying the yuan box converts as zero, but the yuan box itself stays empty rather than showing
// "0".
TEST_F(CurrencyTest, ClearingTheYuanBoxZeroesTheOthers) {
    set_rates(10, 400);
    ui.type(ui::kMain, tf::kYuanEdit, "3");
    ui.type(ui::kMain, tf::kYuanEdit, "");
    EXPECT_EQ(boxes(), (Boxes{"", "0", "0"}));
}

// Conversion follows typing into the focused box only. A set_text on another box, with the focus
// on yuan or on the FPS box, changes just that box.
TEST_F(CurrencyTest, TextSetWhileAnotherControlHasTheFocusConvertsNothing) {
    set_rates(10, 400);
    ui.type(ui::kMain, tf::kYuanEdit, "1");
    ASSERT_EQ(boxes(), (Boxes{"1", "10", "4000"}));
    // The yuan box still has the focus; a program (or a paste elsewhere) changes the gold box.
    ui.set_text(ui::kMain, tf::kGoldEdit, "25");
    EXPECT_EQ(boxes(), (Boxes{"1", "25", "4000"}));
    ui.set_focus(ui::kMain, tf::kFpsEdit);
    ui.set_text(ui::kMain, tf::kSilverEdit, "8");
    EXPECT_EQ(boxes(), (Boxes{"1", "25", "8"}));
}

}  // namespace
}  // namespace xybox
