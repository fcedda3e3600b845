#pragma once
// The page's event listeners as the back end knows them: `plugin:event|listen` records the
// page's callback id under a new event id; an event becomes one script that runs each
// listener's callback with {event, id, payload}. Used on the main thread only.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace installer_ui::plugins {

class EventRegistry {
public:
    std::uint32_t listen(std::string event, std::uint64_t handler);
    void unlisten(std::string_view event, std::uint32_t event_id);
    // Forgets every listener (the page was reloaded or replaced).
    void clear() { listeners_.clear(); }
    std::size_t count(std::string_view event) const;

    // The script that delivers one event to the page's listeners; empty when nobody listens.
    std::string delivery_script(std::string_view event, std::string_view payload_json) const;

private:
    struct Listener {
        std::uint32_t id;
        std::uint64_t handler;
    };
    std::map<std::string, std::vector<Listener>, std::less<>> listeners_;
    std::uint32_t next_id_ = 1;
};

}  // namespace installer_ui::plugins
