// How the window tells an input method's put-back copy of a key from a key typed anew, by the
// key alone: the display's time of a key is no mark of its own (two strokes in one millisecond
// share it, and some key sources give every key the time 0). (The hold itself is tested in the
// real window, window_test.cpp.)
#include "shell/input_order.h"

#include <deque>

#include <gtest/gtest.h>

namespace {

using installer_ui::shell::InputOrder;
using Pass = InputOrder::Pass;
using KeySeen = InputOrder::KeySeen;

constexpr guint put_back = 1u << 25;  // the bit ibus marks the keys it puts back with
constexpr guint group_2 = 1u << 13;   // the keyboard's second group (layout)
constexpr guint16 key_a = 38, key_b = 56;

TEST(InputOrderPass, TellsAPutBackCopyFromAKeyTypedAgain) {
    struct Case {
        const char* name;
        std::deque<KeySeen> typed;
        KeySeen key;
        Pass expected;
    };
    const KeySeen a_down{GDK_KEY_PRESS, 1000, key_a, 0};
    const Case cases[] = {
        {"a key never typed", {}, a_down, Pass::typed},
        {"the input method's copy of a key typed", {a_down}, {GDK_KEY_PRESS, 1000, key_a, put_back}, Pass::input_method_copy},
        {"the copy of a key typed with Shift", {{GDK_KEY_PRESS, 1000, key_a, GDK_SHIFT_MASK}},
         {GDK_KEY_PRESS, 1000, key_a, GDK_SHIFT_MASK | put_back}, Pass::input_method_copy},
        {"the copy of a release", {a_down, {GDK_KEY_RELEASE, 1000, key_a, 0}}, {GDK_KEY_RELEASE, 1000, key_a, put_back},
         Pass::input_method_copy},
        {"the same key struck again in the same millisecond", {a_down}, a_down, Pass::typed},
        {"a key from a source that gives every key the time 0, typed again",
         {{GDK_KEY_PRESS, 0, key_a, 0}, {GDK_KEY_RELEASE, 0, key_a, 0}, {GDK_KEY_PRESS, 0, key_b, 0}},
         {GDK_KEY_PRESS, 0, key_a, 0}, Pass::typed},
        {"its copy, after keys typed since", {{GDK_KEY_PRESS, 0, key_a, 0}, {GDK_KEY_PRESS, 0, key_b, 0}},
         {GDK_KEY_PRESS, 0, key_a, put_back}, Pass::input_method_copy},
        {"the same key with Shift is another key", {a_down}, {GDK_KEY_PRESS, 1000, key_a, GDK_SHIFT_MASK}, Pass::typed},
        {"the same key in another layout is another key", {a_down}, {GDK_KEY_PRESS, 1000, key_a, group_2}, Pass::typed},
        {"a key without Shift after the same with Shift", {{GDK_KEY_PRESS, 1000, key_a, GDK_SHIFT_MASK}}, a_down,
         Pass::typed},
        {"a marked key at another time than any typed", {a_down}, {GDK_KEY_PRESS, 1001, key_a, put_back}, Pass::typed},
    };
    for (const Case& c : cases) EXPECT_EQ(InputOrder::pass_of(c.typed, c.key), c.expected) << c.name;
}

}  // namespace
