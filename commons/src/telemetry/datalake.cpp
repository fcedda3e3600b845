#include "telemetry/datalake.h"

#include <cstdlib>
#include <iostream>

#include "util/http.h"
#include "util/log.h"
#include "util/text.h"
#include "util/uuid.h"

#ifndef QV_DATALAKE_ENDPOINT
#define QV_DATALAKE_ENDPOINT "https://datalake.quorvane.com"
#endif

namespace installer_commons::telemetry {
QV_LOG_TARGET("installer_commons::telemetry::datalake")

namespace {

std::uint64_t now_ms() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

std::string_view datalake_endpoint() { return QV_DATALAKE_ENDPOINT; }

std::string_view record_name(TelemetryEventKind kind) {
    switch (kind) {
        case TelemetryEventKind::complete: return "installer.installation_complete";
        case TelemetryEventKind::failed: return "installer.installation_failed";
        case TelemetryEventKind::canceled: return "installer.installation_canceled";
    }
    return "installer.installation_complete";
}

nlohmann::json telemetry_data(const TelemetryEvent& e) {
    // nlohmann::json keeps object keys in byte order.
    nlohmann::json data = nlohmann::json::object();
    auto text = [&](const char* key, const std::optional<std::string>& v) {
        if (v) data[key] = *v;
    };
    auto number = [&](const char* key, const std::optional<std::uint64_t>& v) {
        if (v) data[key] = std::to_string(*v);
    };
    if (!e.bundles.empty()) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& b : e.bundles) list.push_back({{"name", b.name}, {"version", b.version}});
        data["bundles"] = list.dump();
    }
    if (!e.dependencies.empty()) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& d : e.dependencies) {
            nlohmann::json o = {{"name", d.name}};
            if (d.version) o["version"] = *d.version;
            list.push_back(o);
        }
        data["dependencies"] = list.dump();
    }
    if (!e.deployment_id.empty()) data["deployment_id"] = e.deployment_id;
    text("domain", e.domain);
    text("error_category", e.error_category);
    text("failed_step", e.failed_step);
    text("install_kind", e.install_kind);
    text("install_mode", e.install_mode);
    data["installer_version"] = e.installer_version;
    number("k8s_cluster_size", e.k8s_cluster_size);
    text("k8s_version", e.k8s_version);
    text("provider", e.provider);
    text("ssl_option", e.ssl_option);
    if (!e.steps.empty()) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& s : e.steps) {
            nlohmann::json o = {{"id", s.id}, {"name", s.name}, {"outcome", step_outcome_text(s.outcome)}};
            if (s.duration_ms) o["duration_ms"] = *s.duration_ms;
            if (s.error_category) o["error_category"] = *s.error_category;
            list.push_back(o);
        }
        data["steps"] = list.dump();
    }
    if (!e.validation_errors.empty()) data["validation_errors"] = nlohmann::json(e.validation_errors).dump();
    number("vm_count", e.vm_count);
    return data;
}

std::string telemetry_body(const TelemetryEvent& event, TelemetryEventKind kind) {
    nlohmann::ordered_json record;
    record["id"] = util::Uuid::new_v4().to_string();
    record["name"] = record_name(kind);
    record["context_app_name"] = "installer";
    record["time_triggered"] = now_ms();
    record["time_sent"] = now_ms();
    record["data"] = telemetry_data(event);
    nlohmann::ordered_json body;
    body["records"] = nlohmann::ordered_json::array({record});
    return body.dump();
}

DatalakeSink::DatalakeSink(std::string_view base_url, std::chrono::milliseconds timeout) : timeout_(timeout) {
    auto base = util::http::parse_absolute_url(std::string(util::trim(base_url)));
    if (!base) {
        std::cerr << "Cannot parse DATALAKE_ENDPOINT\n";
        std::abort();
    }
    auto joined = util::http::join_absolute_path(*base, "/api/data-lake/v2/events");
    if (joined) {
        events_url_ = *joined;
    } else {
        QV_DEBUG("Could not build datalake events URL ({}); using endpoint as-is", joined.error().message());
        events_url_ = *base;
    }
}

void DatalakeSink::send(TelemetryEvent event, TelemetryEventKind kind) {
    util::http::Request request;
    request.method = "POST";
    request.url = events_url_;
    request.headers = {{"content-type", "application/json"}};
    request.body = telemetry_body(event, kind);
    request.timeout = timeout_;
    request.read_body = false;
    auto response = util::http::perform(request);
    if (!response) {
        QV_WARN("Failed to deliver telemetry event to {}: {}", events_url_, response.error().chain());
        return;
    }
    if (response->status >= 200 && response->status <= 299) {
        QV_INFO("Telemetry event delivered to {} ({})", events_url_, util::http::status_text(response->status));
    } else {
        QV_WARN("Telemetry collector at {} returned non-success status {}", events_url_,
                util::http::status_text(response->status));
    }
}

}  // namespace installer_commons::telemetry
