#pragma once
#include <string>

namespace installer_ui::shell {

// A native error box with one OK button and no parent, shown before any event loop exists;
// returns when the operator closes it. Answers false at once when there is no display.
bool show_error_box(const std::string& title, const std::string& text);

}  // namespace installer_ui::shell
