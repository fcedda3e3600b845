#pragma once
// The keeper (util/child_watchdog.h): a thread of this library that replaces lost watchdogs, at
// once or at the back-off's time, sends again what could not be sent, gives up a new watchdog
// that does not answer its hand-over in time, ends lost ones once a newer one holds the whole
// account, and keeps the back-off's clock. No child start waits for any of that.

namespace installer_commons::util::child_watchdog {

struct Connection;

// Runs the keeper if it does not run yet (a warning says so when no thread is to be had), and
// wakes it to look at everything again. With the connection's mutex held.
void wake_keeper(Connection& c);

}  // namespace installer_commons::util::child_watchdog
