/*
 * Decides which log records pass and writes them to standard error through one spdlog logger.
 * set_filter turns a directive text into a list with the longest targets first, and enabled lets
 * the first entry that covers a target decide. emit does not consult the filter, so its callers
 * ask enabled beforehand, as the QV_ macros do. The filter sits behind a shared mutex: threads can
 * check levels side by side, while a change needs it alone.
 */
#include "util/log.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "util/text.h"

namespace installer_commons::log {
namespace {

struct Directive {
    std::string target;  // empty: the default level
    Level level;
};

struct Filter {
    std::shared_mutex mutex;
    std::vector<Directive> directives{{"", Level::info}};
};

Filter& filter() {
    static Filter f;
    return f;
}

using StderrSink = spdlog::sinks::stderr_color_sink_mt;

// Kept apart from the logger because init_from_env sets the colour mode on the sink itself.
std::shared_ptr<StderrSink> stderr_sink() {
    static const auto sink = std::make_shared<StderrSink>(spdlog::color_mode::automatic);
    return sink;
}

std::shared_ptr<spdlog::logger> sink_logger() {
    static std::shared_ptr<spdlog::logger> logger = [] {
        auto l = std::make_shared<spdlog::logger>("quorvane", stderr_sink());
        // The logger lets everything through, since enabled has already filtered; at spdlog's
        // default level, info, it would drop debug and trace records.
        l->set_level(Level::trace);
        l->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%-5l%$ %v", spdlog::pattern_time_type::utc);
        return l;
    }();
    return logger;
}

// "always" and "never" force the colour on and off; anything else leaves it to the terminal.
spdlog::color_mode style_from(const char* value) {
    const std::string_view style = value != nullptr ? value : "";
    if (style == "always") return spdlog::color_mode::always;
    if (style == "never") return spdlog::color_mode::never;
    return spdlog::color_mode::automatic;
}

std::optional<Level> parse_level(std::string_view text) {
    const std::string t = util::ascii_lower(text);
    if (t == "error" || t == "err") return Level::err;
    if (t == "warn" || t == "warning") return Level::warn;
    if (t == "info") return Level::info;
    if (t == "debug") return Level::debug;
    if (t == "trace") return Level::trace;
    if (t == "off") return Level::off;
    return std::nullopt;
}

// A directive for "a::b" covers "a::b" and "a::b::c", not "a::bc".
bool covers(std::string_view directive, std::string_view target) {
    if (directive.empty()) return true;
    if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
    return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

}  // namespace

void set_filter(std::string_view text) {
    // Entry 0 is the default level and must stay in front while the text is parsed, because a bare
    // level is written to parsed[0].
    std::vector<Directive> parsed{{"", Level::info}};
    std::size_t start = 0;
    // For "debug,a::b=trace" the first round sets the default to debug and the second adds a::b at
    // trace. After the last item start is one past the size, which ends the loop; empty items are
    // skipped.
    while (start <= text.size()) {
        auto end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        std::string item(util::trim(text.substr(start, end - start), " \t"));
        start = end + 1;
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string::npos) {
            if (auto level = parse_level(item)) parsed[0].level = *level;
            else parsed.push_back({item, Level::trace});  // a bare target enables everything below it
        } else if (auto level = parse_level(util::trim(std::string_view(item).substr(eq + 1), " \t"))) {
            parsed.push_back({std::string(util::trim(std::string_view(item).substr(0, eq), " \t")), *level});
        }
    }
    // Most specific first.
    std::stable_sort(parsed.begin(), parsed.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    // Parsing and sorting are done before the lock is taken, so readers are held up only for the
    // move.
    std::unique_lock lock(filter().mutex);
    filter().directives = std::move(parsed);
}

void init_from_env() {
    const char* value = std::getenv("SPDLOG_LEVEL");
    set_filter(value != nullptr ? value : "info");
    sink_logger();
    // spdlog has no variable of its own for the output style; this one sits beside SPDLOG_LEVEL.
    stderr_sink()->set_color_mode(style_from(std::getenv("SPDLOG_STYLE")));
}

bool enabled(std::string_view target, Level level) {
    std::shared_lock lock(filter().mutex);
    for (const auto& d : filter().directives) {
        // With "a=warn,a::b=trace", a debug record of "a::b::c" passes and one of "a::x" does not.
        // The second test is needed because off is the highest level value, so a record of level
        // off would otherwise satisfy the comparison.
        if (covers(d.target, target)) return level >= d.level && d.level != Level::off;
    }
    return level >= Level::info;
}

namespace {
std::mutex listener_mutex;
Listener listener;
}  // namespace

void set_listener(Listener l) {
    std::lock_guard lock(listener_mutex);
    listener = std::move(l);
}

void emit(std::string_view target, Level level, std::string_view message) {
    {
        // The listener runs with this mutex held, so it must not log or call set_listener itself:
        // the mutex is not recursive.
        std::lock_guard lock(listener_mutex);
        if (listener) listener(target, level, message);
    }
    // The message goes in as an argument, so braces inside it are not read as format fields.
    sink_logger()->log(level, "{}: {}", target, message);
}

}  // namespace installer_commons::log
