#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace lib {

// Where this build's outside services live. No address is written elsewhere.
struct Deployment {
    std::string product_service_url;
    std::string auth_service_url;
    std::string auth_publishable_key;
    std::string telemetry_app_id;
    std::string account_portal_url;
    // The search API behind web search and page reading with the user's own key.
    std::string search_api_url; // optional in the file
    // The public model hub that serves privacy mode's screening model.
    std::string model_hub_url; // optional in the file
    // The usage-signal ingestion service; batches go to its "/v2/".
    std::string telemetry_ingest_url; // optional in the file: without it nothing is posted
    // The crash-report service's accepted ingestion names: "o" + digits, the
    // label, an optional region, the domain.
    struct CrashReportIngest {
        std::string label;
        std::vector<std::string> regions;
        std::string domain;
    } crash_report_ingest; // optional in the file: without it no endpoint passes
    // Test builds only (loopback allowed): where a service name really
    // connects ("host:443:127.0.0.1:port"); test_ca_file below signs its certificate.
    std::vector<std::string> test_connect_to;
    nlohmann::json updater; // the "updater" block of the plugin settings, as given
    // A PEM file of extra certificate authorities for test servers on this
    // computer; accepted only where loopback services are allowed.
    std::string test_ca_file;
    bool allow_loopback_http = false;
};

// Reads deployment settings; addresses must be https, or plain http to
// 127.0.0.1 when loopback is allowed (korvel-dev and the harness only).
std::expected<Deployment, std::string> parse_deployment(std::string_view text, bool allow_loopback_http);

// The embedded config/deployment.json of this build.
std::string_view embedded_deployment_text();
std::string_view embedded_help_links_text();

bool is_allowed_service_address(std::string_view url, bool allow_loopback_http);

} // namespace lib
