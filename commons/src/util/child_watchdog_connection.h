#pragma once
// The child watchdog's connection (util/child_watchdog.h): the state its parts share, all under
// its mutex, and the rules for the end of a link that they all follow. The sends are
// util/child_watchdog_link.h's, the keeper util/child_watchdog_keeper.h's; the start and hand-over,
// the watches of the sockets and the public calls are child_watchdog.cpp's.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "util/child_watchdog_account.h"
#include "util/child_watchdog_image.h"
#include "util/child_watchdog_link.h"

namespace installer_commons::util::child_watchdog {

// A watchdog that ends sooner after its start has not stayed. The first such end (or failed
// start) is mended at once; from the second in a row on, the next start waits, longer each time.
inline constexpr auto stay_time = std::chrono::seconds(5);
inline constexpr auto first_back_off = std::chrono::seconds(1);
inline constexpr auto longest_back_off = std::chrono::seconds(60);

// Failed starts and watchdogs that did not stay, in a row; no start before next_start.
// Failed starts and watchdogs that did not stay, in a row; no start before next_start.
struct BackOff {
    int setbacks = 0;
    std::optional<WatchdogClock::time_point> next_start;
    bool said_unwatched = false;
    // A failed start has been warned; the next ones are not, until a start succeeds.
    bool said_failed_start = false;
};

struct Starts {
    // No place runs the program: it is not tried again.
    bool unstartable = false;
    // A start runs (outside the mutex); the program image is that start's.
    bool under_way = false;
    // Starts are the keeper's (a watchdog was lost, or a start failed with something listed):
    // nobody waits for them, and they follow the back-off by the keeper's own clock.
    bool keepers = false;
    // The kernel gives no pidfd (or a test says so): watchdogs stay this process's children.
    std::optional<bool> without_pidfd;
    BackOff back_off;
    ProgramImage image;
};

// The connection's state, all under the mutex. `current` is the newest watchdog, holding the
// account or being handed it; a lost one stays open in `lost` (it may still run, and must
// never take the installer for gone) until a newer one holds the whole account, and is then
// ended. The keeper is a thread of this library that replaces lost watchdogs, sends again what
// could not be sent, ends lost ones and keeps the back-off's clock; a child start never waits
// for any of that.
struct Connection {
    std::mutex mutex;
    Account account;
    std::shared_ptr<Link> current;
    std::vector<std::shared_ptr<Link>> lost;
    // Lost watchdogs taken out of `lost` that are being ended (the mutex let go of meanwhile):
    // they may act until they have been.
    std::vector<std::shared_ptr<Link>> ending;
    // Said whenever a message has been taken by a watchdog, or a watchdog lost or ended.
    std::condition_variable message_taken;
    // Connections of watchdogs that could not be killed: never closed, so that none of them
    // takes the installer for gone and stops its run.
    std::vector<int> kept_open;
    Starts starts;
    std::condition_variable start_done;
    bool keeper_running = false;
    std::condition_variable keeper_wake;
    // Watches of sockets running (for the seams).
    std::size_t watches = 0;
};

// The one connection, never destroyed: the keeper and the watches wake while the process leaves.
Connection& connection();

// How a watchdog was lost: it ended (or its socket failed), or it stalled (a send buffer that
// stays full, no answer to its hand-over), and may still answer.
enum class Loss { ended, stalled };

// The one rule for a watchdog that is lost, whatever found it (its socket's hang-up, a failed
// send, a full send buffer, a missing answer): it stops being the current one, stays open until
// a newer one holds the whole account, and the keeper starts that one, at once or at the
// back-off's time.
void lose(Connection& c, const std::shared_ptr<Link>& link, std::string_view what, Loss loss = Loss::ended);

// Sends the stops a watchdog that has ended owed, once its socket has been read to its end.
void send_owed_stops(Connection& c, Link& l);

// The lost watchdogs that `ends` selects, taken out of the connection to be ended.
std::vector<std::shared_ptr<Link>> take_lost(Connection& c, const std::function<bool(const Link&)>& ends);
// Ends the links taken out of the connection, with the mutex let go of meanwhile.
void end_links(Connection& c, std::unique_lock<std::mutex>& lock, const std::vector<std::shared_ptr<Link>>& links);
// Ends at once the lost watchdogs that cannot take a letting go now.
void end_untold(Connection& c, std::unique_lock<std::mutex>& lock);

// Starts a watchdog and hands it the whole account (the mutex let go of during the start
// itself). True when it is the current one afterwards.
bool start_and_hand_over(Connection& c, std::unique_lock<std::mutex>& lock);

}  // namespace installer_commons::util::child_watchdog
