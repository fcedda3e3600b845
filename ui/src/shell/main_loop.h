#pragma once
// The one way onto the GTK main loop. No other thread touches a widget or the web view: a task
// that needs the window posts a function here. Functions run in the order they were posted.
#include <functional>

namespace installer_ui::shell {

void dispatch(std::function<void()> fn);

}  // namespace installer_ui::shell
