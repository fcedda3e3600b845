/*
 * Keeps listeners in a map from event name to a list in order of registration, and turns an event
 * into JavaScript text for the caller to run in the page.
 */
#include "plugins/events.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace installer_ui::plugins {

std::uint32_t EventRegistry::listen(std::string event, std::uint64_t handler) {
    // Ids come from one counter for all event names, and clear() leaves it running, so an unlisten
    // left over from before a reload does not hit a newer listener.
    std::uint32_t id = next_id_++;
    listeners_[std::move(event)].push_back({id, handler});
    return id;
}

void EventRegistry::unlisten(std::string_view event, std::uint32_t event_id) {
    auto it = listeners_.find(event);
    if (it == listeners_.end()) return;
    std::erase_if(it->second, [&](const Listener& l) { return l.id == event_id; });
    if (it->second.empty()) listeners_.erase(it);
}

std::size_t EventRegistry::count(std::string_view event) const {
    auto it = listeners_.find(event);
    return it == listeners_.end() ? 0 : it->second.size();
}

std::string EventRegistry::delivery_script(std::string_view event, std::string_view payload_json) const {
    auto it = listeners_.find(event);
    if (it == listeners_.end() || it->second.empty()) return {};
    std::string name = nlohmann::json(std::string(event)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string script = "(function(){var b=window.__QV_BRIDGE__;if(!b)return;var p=";
    // Pasted in unescaped as a JavaScript expression, so it must be one complete JSON text.
    script += payload_json;
    script += ";";
    for (const auto& l : it->second) {
        script += "b.runCallback(" + std::to_string(l.handler) + ",{event:" + name + ",id:" + std::to_string(l.id) +
                  ",payload:p});";
    }
    script += "})();";
    return script;
}

}  // namespace installer_ui::plugins
