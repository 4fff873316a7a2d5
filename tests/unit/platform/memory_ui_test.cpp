// SPDX-License-Identifier: GPL-3.0-or-later
// The in-memory ui must behave like a toolkit wherever feature code could notice the difference,
// or handlers tested against it would behave differently on screen.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/fake_ui.h"

namespace xybox {
namespace {

using ui::EventKind;
using ui::Kind;

// Builds one window, "main", from the same kind of table a toolkit would load. Two buttons share
// the 超级按钮_导航 prefix and 超级按钮_x does not, so a prefix lookup has a control to leave out. 编辑框_a
// starts with text and 编辑框_b starts empty.
std::vector<ui::WindowForm> forms() {
    ui::WindowForm w{"main", "t", 0, 0, 100, 100, {}, {"a", "b"}};
    w.controls = {
        {"编辑框_a", Kind::EditBox, 0, 0, 10, 10, "初始"},
        {"编辑框_b", Kind::EditBox, 0, 0, 10, 10, ""},
        {"超级按钮_导航_1", Kind::SuperButton, 0, 0, 10, 10, "一"},
        {"超级按钮_导航_2", Kind::SuperButton, 0, 0, 10, 10, "二"},
        {"超级按钮_x", Kind::SuperButton, 0, 0, 10, 10, "x"},
        {"浏览", Kind::Browser, 0, 0, 10, 10, "", 1},
        {"标签", Kind::Label, 0, 0, 10, 10, "l"},
    };
    return {w};
}

// Nothing has been set yet, so text, visibility and enablement must come straight from the table
// or its defaults. The prefix lookup must return both navigation buttons in this order and leave
// out 超级按钮_x.
TEST(MemoryUi, StartsFromTheFormTable) {
    test::FakeUi fake(forms());
    EXPECT_EQ(fake.text("main", "编辑框_a"), "初始");
    EXPECT_TRUE(fake.visible("main", "标签"));
    EXPECT_TRUE(fake.enabled("main", "超级按钮_x"));
    EXPECT_EQ(fake.controls_with_prefix("main", "超级按钮_导航"),
              (std::vector<std::string>{"超级按钮_导航_1", "超级按钮_导航_2"}));
}

TEST(MemoryUi, RaisesTheEventsAToolkitRaises) {
    test::FakeUi fake(forms());
    std::vector<std::string> seen;
    // Each event is recorded as control, numeric kind and text joined by colons, so a single
    // vector comparison checks the events, their order and what each one carried.
    auto record = [&](ui::Event& e) {
        seen.push_back(e.control + ":" + std::to_string(static_cast<int>(e.kind)) + ":" + e.text);
    };
    for (auto kind : {EventKind::TextChanged, EventKind::GotFocus, EventKind::LostFocus})
        for (auto c : {"编辑框_a", "编辑框_b"})
            fake.on("main", c, kind, record);
    fake.on("main", "浏览", EventKind::LoadStarted, record);
    // The label gets a TextChanged handler only so that a label event, if one were raised, would
    // show up in `seen`.
    fake.on("main", "标签", EventKind::TextChanged, record);

    fake.set_text("main", "编辑框_a", "新");  // program sets it: still reported
    fake.set_text("main", "编辑框_a", "新");  // unchanged: not reported
    fake.set_text("main", "标签", "z");       // labels have no such event
    fake.set_text("main", "", "标题");        // the window's caption: kept, no event
    EXPECT_EQ(fake.text("main", ""), "标题");
    fake.type("main", "编辑框_b", "x");  // focus moves in, then the text changes
    // Focus moves from 编辑框_b, which 编辑框_b got from type(), to 编辑框_a, so b must report LostFocus
    // before a reports GotFocus.
    fake.set_focus("main", "编辑框_a");
    fake.navigate("main", "浏览", "http://h/");

    auto code = [](EventKind k) { return std::to_string(static_cast<int>(k)); };
    // There are six events in all: one set_text, three from type() (focus, text, blur), one
    // GotFocus, and one LoadStarted carrying the address. The unchanged set_text, the label and
    // the caption add none.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "编辑框_a:" + code(EventKind::TextChanged) + ":新",
                        "编辑框_b:" + code(EventKind::GotFocus) + ":",
                        "编辑框_b:" + code(EventKind::TextChanged) + ":x",
                        "编辑框_b:" + code(EventKind::LostFocus) + ":",
                        "编辑框_a:" + code(EventKind::GotFocus) + ":",
                        "浏览:" + code(EventKind::LoadStarted) + ":http://h/",
                    }));
}

TEST(FakeUi, RejectsControlsMissingFromTheTable) {
    // EXPECT_NONFATAL_FAILURE passes only if the block raises exactly one nonfatal failure whose
    // message contains the control's name. The fake must report the unknown name and keep running.
    EXPECT_NONFATAL_FAILURE(
        {
            test::FakeUi fake(forms());
            fake.set_text("main", "编辑框_none", "x");
        },
        "编辑框_none");
    EXPECT_NONFATAL_FAILURE(
        {
            test::FakeUi fake(forms());
            fake.click("main", "超级按钮_none");
        },
        "超级按钮_none");
}

TEST(FakeUi, ClicksReachOnlyEnabledControlsAndTimersOnlyWhenArmed) {
    test::FakeUi fake(forms());
    int clicks = 0, ticks = 0;
    fake.on("main", "超级按钮_x", EventKind::Clicked, [&](ui::Event&) { ++clicks; });
    fake.on("main", "", EventKind::Timer, [&](ui::Event& e) { ticks += e.timer_id; });

    fake.click("main", "超级按钮_x");
    fake.set_enabled("main", "超级按钮_x", false);
    // After set_enabled(false) the click must not reach the handler, which leaves clicks at 1.
    fake.click("main", "超级按钮_x");
    EXPECT_EQ(clicks, 1);

    // Timer 2 has not been armed yet, so firing it delivers nothing and returns false.
    EXPECT_FALSE(fake.fire_timer("main", 2));
    fake.start_timer("main", 2, 1000);
    fake.start_timer("main", 2, 1000);
    EXPECT_TRUE(fake.fire_timer("main", 2));
    // Both start_timer calls are counted, even though the second re-arms a timer that is already
    // running.
    EXPECT_EQ(fake.timer_arm_count("main", 2), 2);
    fake.stop_timer("main", 2);
    EXPECT_FALSE(fake.fire_timer("main", 2));
    // Only the single armed fire reached the handler, and it added that timer's id once: 0 + 2 =
    // 2.
    EXPECT_EQ(ticks, 2);
}

TEST(FakeUi, ScriptedAnswersThenSafeDefaults) {
    test::FakeUi fake(forms());
    fake.script_answers({ui::Answer::Yes});
    ui::Message q{"关闭？", "信息：", ui::Icon::Question, ui::Buttons::YesNo};
    // The scripted Yes is used up by the first question. The second finds the script empty and
    // gets No, the safe answer for Yes/No.
    EXPECT_EQ(ui::current().message_box(q), ui::Answer::Yes);
    EXPECT_EQ(ui::current().message_box(q), ui::Answer::No);
    // Every shown message is logged, whether it was answered from the script or by the default.
    EXPECT_EQ(fake.message_texts(), (std::vector<std::string>{"关闭？", "关闭？"}));
}

}  // namespace
}  // namespace xybox
