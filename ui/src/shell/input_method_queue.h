#pragma once
// The rule by which the input method's own updates (a composition starting, changing, ending,
// a commit) reach the page in their place among the keys (see input_method_order.h), apart from
// the toolkit.
//
// WebKit hands the page one key at a time, the next once the page has taken the one before, but
// it hands the page each change of a composition, and a commit that does not ride with a key, at
// once. On a page behind with its keys, an update overtakes the keys typed before it: a dead
// key's accent lands ahead of the letters typed before the dead key. So an update goes on only
// once the page has taken every key release handed on before it came, and the updates after it
// wait behind it, in the order they came.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

namespace installer_ui::shell {

class UpdateQueue {
public:
    // How an update reaches the page when it goes on now: apart (WebKit sends it on its own, ahead
    // of the keys it still holds), or with the key WebKit is taking from the input method now (a
    // plain key's one-character commit, which WebKit gives the page as that key's text, in the
    // key's place).
    enum class Way { apart, with_key };
    enum class Sent { now, later };

    // An update came when the page's count of its keyups must reach `target` for it to have taken
    // every key handed on before it; `send` hands it on. It goes now when nothing waits before it
    // and the page has taken those keys, or when it rides with its key; otherwise it waits.
    // `clears`: the update only clears the composition (its change to nothing, its end).
    Sent came(std::int64_t target, Way way, std::function<void()> send, bool clears = false);
    // A commit comes: the updates waiting last that only clear the composition are dropped, so
    // that the commit takes the composition's place (the page ends it with the committed text in
    // it, as it does for a commit that comes with the composition open).
    void commit_coming();
    // The page's count of its keyups: the updates waiting for no more than that go on, the oldest
    // first, up to the first that waits for more.
    void page_counted(std::int64_t count);
    // Every update waiting goes on now, in order (the page took no key for the wait's limit, or
    // the input method is reset and what it said before is the page's first).
    void flush();
    // Every update waiting is dropped (the window going).
    void drop() { waiting_.clear(); }

    bool empty() const { return waiting_.empty(); }
    std::size_t size() const { return waiting_.size(); }
    // The count the oldest waiting update waits for (0 when none waits).
    std::int64_t target() const { return waiting_.empty() ? 0 : waiting_.front().target; }
    // The page's highest count seen.
    std::int64_t page_count() const { return page_count_; }
    // A new document counts its keys from zero; what waited was the old one's.
    void reset() {
        drop();
        page_count_ = 0;
    }

private:
    struct Waiting {
        std::int64_t target;
        std::function<void()> send;
        bool clears;
    };
    // Sends the oldest waiting update (taken off the queue first: sending may bring more).
    void send_front();

    std::deque<Waiting> waiting_;
    std::int64_t page_count_ = 0;
};

}  // namespace installer_ui::shell
