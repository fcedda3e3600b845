#pragma once
// The one logging facility. Every record carries its target, the module path of its origin
// (for example "installer_commons::config"). The level filter comes from SPDLOG_LEVEL:
// "debug" sets the default level, "installer_commons::config=trace" sets the level of a target
// and of every target below it; directives are separated by commas; the default is info.
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/common.h>

namespace installer_commons::log {

using Level = spdlog::level::level_enum;

// Reads the filter from the environment and sets up the output (standard error).
void init_from_env();
// Sets the filter from a directive text (same grammar as SPDLOG_LEVEL).
void set_filter(std::string_view directives);
bool enabled(std::string_view target, Level level);
void emit(std::string_view target, Level level, std::string_view message);

// Tests: receives every emitted record as well (nullptr removes it).
using Listener = std::function<void(std::string_view target, Level level, std::string_view message)>;
void set_listener(Listener listener);

}  // namespace installer_commons::log

// Declares the log target of the enclosing namespace, once per source file.
#define QV_LOG_TARGET(path) \
    namespace {             \
    [[maybe_unused]] constexpr std::string_view qv_log_target = path; \
    }

#define QV_LOG_AT(level, ...)                                                         \
    do {                                                                              \
        if (::installer_commons::log::enabled(qv_log_target, level))                  \
            ::installer_commons::log::emit(qv_log_target, level, fmt::format(__VA_ARGS__)); \
    } while (0)
#define QV_ERROR(...) QV_LOG_AT(::spdlog::level::err, __VA_ARGS__)
#define QV_WARN(...) QV_LOG_AT(::spdlog::level::warn, __VA_ARGS__)
#define QV_INFO(...) QV_LOG_AT(::spdlog::level::info, __VA_ARGS__)
#define QV_DEBUG(...) QV_LOG_AT(::spdlog::level::debug, __VA_ARGS__)
#define QV_TRACE(...) QV_LOG_AT(::spdlog::level::trace, __VA_ARGS__)
