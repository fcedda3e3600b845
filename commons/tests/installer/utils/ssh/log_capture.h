#pragma once
// Collects the installer's log records as "level target: message" while alive.
#include <mutex>
#include <string>
#include <vector>

#include "util/log.h"

namespace qv_test {

class LogCapture {
public:
    LogCapture() {
        installer_commons::log::set_listener(
            [this](std::string_view target, installer_commons::log::Level level, std::string_view message) {
                const auto name = spdlog::level::to_string_view(level);
                std::lock_guard lock(mutex_);
                records_.push_back(std::string(name.data(), name.size()) + " " + std::string(target) + ": " +
                                   std::string(message));
            });
    }
    ~LogCapture() { installer_commons::log::set_listener(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    // Records that contain `part`.
    std::vector<std::string> matching(const std::string& part) const {
        std::vector<std::string> out;
        for (auto& r : records())
            if (r.find(part) != std::string::npos) out.push_back(r);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> records_;
};

}  // namespace qv_test
