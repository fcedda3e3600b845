#pragma once
// Telemetry sinks: a no-op one, and the data-lake sink that posts one JSON event.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "telemetry/recorder.h"

namespace installer_commons::telemetry {

enum class TelemetryEventKind { complete, failed, canceled };
std::string_view record_name(TelemetryEventKind kind);

class TelemetrySink {
public:
    virtual ~TelemetrySink() = default;
    // Delivers, or drops, one event. Never fails towards the caller.
    virtual void send(TelemetryEvent event, TelemetryEventKind kind) = 0;
};

class NoopSink final : public TelemetrySink {
public:
    void send(TelemetryEvent, TelemetryEventKind) override {}
};

// The `data` object of a record: the present fields, keys in byte order, every value a text.
nlohmann::json telemetry_data(const TelemetryEvent& event);
// The whole body: {"records":[{id, name, context_app_name, time_triggered, time_sent, data}]}.
std::string telemetry_body(const TelemetryEvent& event, TelemetryEventKind kind);

class DatalakeSink final : public TelemetrySink {
public:
    // `base_url` is the data-lake service address; events go to /api/data-lake/v2/events on it.
    // The process stops with "Cannot parse DATALAKE_ENDPOINT" when it is no absolute URL.
    explicit DatalakeSink(std::string_view base_url, std::chrono::milliseconds timeout = std::chrono::seconds(3));
    void send(TelemetryEvent event, TelemetryEventKind kind) override;
    const std::string& events_url() const { return events_url_; }

private:
    std::string events_url_;
    std::chrono::milliseconds timeout_;
};

// The data-lake service address this build was made with.
std::string_view datalake_endpoint();

}  // namespace installer_commons::telemetry
