#pragma once
// One HTTP GET over libsoup, which the window has loaded already: TLS through GIO, the peer
// checked against the system's trusted certificates, the system's proxy settings; redirects not
// followed. The start-up update check uses it, so that libcurl and OpenSSL are loaded only when
// the network or the machines are first used.
#include <chrono>
#include <expected>
#include <string>

#include "util/http.h"

namespace installer_ui::toolkit {

struct HttpGetResponse {
    long status = 0;
    std::string body;
};

// `limit` covers the whole exchange, from connecting until the last byte of the body. A failure
// after the status line and the headers arrived has `response_started` set.
std::expected<HttpGetResponse, installer_commons::util::http::ExchangeFailure> http_get(const std::string& url,
                                                                                         std::chrono::milliseconds limit);

}  // namespace installer_ui::toolkit
