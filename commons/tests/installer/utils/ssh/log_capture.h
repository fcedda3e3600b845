#pragma once
// Collects the installer's log records ("target: message") while alive.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/log.h"

namespace qv_test {

class LogCapture {
public:
    LogCapture() {
        if (!spdlog::get("quorvane")) installer_commons::log::emit("test", spdlog::level::debug, "log capture on");
        logger_ = spdlog::get("quorvane");
        sink_ = std::make_shared<Sink>();
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    std::vector<std::string> records() const {
        std::lock_guard lock(sink_->records_mutex);
        return sink_->records;
    }
    // Records that contain `part`.
    std::vector<std::string> matching(const std::string& part) const {
        std::vector<std::string> out;
        for (auto& r : records())
            if (r.find(part) != std::string::npos) out.push_back(r);
        return out;
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        std::mutex records_mutex;
        std::vector<std::string> records;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::lock_guard lock(records_mutex);
            const auto level = spdlog::level::to_string_view(msg.level);
            records.emplace_back(std::string(level.data(), level.size()) + " " +
                                 std::string(msg.payload.data(), msg.payload.size()));
        }
        void flush_() override {}
    };
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<Sink> sink_;
};

}  // namespace qv_test
