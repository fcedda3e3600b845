#pragma once
// Test seams of the input order (shell/input_order.h): faults a test cannot make from outside
// the window. Nothing but tests includes this header, and only the test programs' build of
// input_order.cpp defines them (ui/tests/CMakeLists.txt): the installer has none.
namespace installer_ui::shell::input_order_seams {

// The page's next answer about the clicks it has taken carries no number, as when the call
// fails (a script error, a web process restart, a document on its way in).
void lose_next_press_answer();

// The next hold that waits for keys sees a new document come in, as a load committed then.
void commit_a_load_in_the_next_hold();

}  // namespace installer_ui::shell::input_order_seams
