/*
 * Turns the text of the deployment settings into a Deployment, or into an error text for the first
 * problem met. parse_deployment loads libcurl, parses the JSON, takes the required settings and
 * then the optional ones, some of which are refused unless loopback is allowed. One local reader
 * fetches and checks the single strings, and addresses go through is_allowed_service_address,
 * which passes the question on to the platform layer. Nothing is kept between calls, and a failure
 * returns no partial result.
 */
#include "lib/deployment.h"

#include "generated/embedded_config.h"
#include "lib/record_reader.h"
#include "platform/curl_library.h"
#include "platform/https_client.h"

namespace lib {

std::string_view embedded_deployment_text() { return generated::kDeploymentJson; }
std::string_view embedded_help_links_text() { return generated::kHelpLinksJson; }

bool is_allowed_service_address(std::string_view url, bool allow_loopback_http)
{
    return platform::is_reachable_address(url, allow_loopback_http);
}

std::expected<Deployment, std::string> parse_deployment(std::string_view text, bool allow_loopback_http)
{
    // The addresses are read by libcurl's parser: without the library none would pass.
    if (const auto& curl = platform::load_curl(); !curl) return std::unexpected(curl.error());
    auto parsed = records::read_value(text);
    // Unparsable text and valid JSON of another kind, such as an array, give the same message,
    // which does not quote the input.
    if (!parsed || !parsed->is_object())
        return std::unexpected(std::string("deployment settings are not a JSON object"));
    const auto& value = *parsed;
    Deployment out;
    out.allow_loopback_http = allow_loopback_http;
    // Null and other non-string values are reported as missing. The string is stored before its
    // address is checked, which is fine because an error discards the whole `out`. Messages name
    // the key, not the value.
    auto read = [&](const char* key, std::string& into, bool address) -> std::expected<void, std::string> {
        auto found = value.find(key);
        if (found == value.end() || !found->is_string())
            return std::unexpected(std::string("deployment setting ") + key + " is missing");
        into = found->get<std::string>();
        if (address && !is_allowed_service_address(into, allow_loopback_http))
            return std::unexpected(std::string("deployment setting ") + key + " is not an allowed address");
        return {};
    };
    // These five must be present as strings; the key and the id are checked for nothing more.
    if (auto r = read("product_service_url", out.product_service_url, true); !r) return std::unexpected(r.error());
    if (auto r = read("auth_service_url", out.auth_service_url, true); !r) return std::unexpected(r.error());
    if (auto r = read("auth_publishable_key", out.auth_publishable_key, false); !r) return std::unexpected(r.error());
    if (auto r = read("telemetry_app_id", out.telemetry_app_id, false); !r) return std::unexpected(r.error());
    if (auto r = read("account_portal_url", out.account_portal_url, true); !r) return std::unexpected(r.error());
    // An absent optional setting leaves its member empty, but one that is present must be valid:
    // null here is an error, not an omission.
    if (value.contains("search_api_url"))
        if (auto r = read("search_api_url", out.search_api_url, true); !r) return std::unexpected(r.error());
    if (value.contains("model_hub_url"))
        if (auto r = read("model_hub_url", out.model_hub_url, true); !r) return std::unexpected(r.error());
    if (value.contains("telemetry_ingest_url"))
        if (auto r = read("telemetry_ingest_url", out.telemetry_ingest_url, true); !r)
            return std::unexpected(r.error());
    if (auto found = value.find("crash_report_ingest"); found != value.end()) {
        const auto& ingest = *found;
        // Checks for the key before indexing, since operator[] on a const JSON object requires the
        // key to exist.
        auto text_of = [&](const char* key) { return ingest.contains(key) && ingest[key].is_string(); };
        if (!ingest.is_object() || !text_of("label") || !text_of("domain") || !ingest.contains("regions")
            || !ingest["regions"].is_array())
            return std::unexpected(std::string("deployment setting crash_report_ingest is malformed"));
        out.crash_report_ingest.label = ingest["label"].get<std::string>();
        out.crash_report_ingest.domain = ingest["domain"].get<std::string>();
        // An empty regions array is accepted, while a single entry that is not a string rejects
        // the whole settings text.
        for (const auto& region : ingest["regions"]) {
            if (!region.is_string())
                return std::unexpected(std::string("deployment setting crash_report_ingest is malformed"));
            out.crash_report_ingest.regions.push_back(region.get<std::string>());
        }
    }
    // The test route exists only where loopback is allowed: the shipped program
    // reaches only hosted names with certificates the system trusts.
    if (value.contains("test_connect_to") && !allow_loopback_http)
        return std::unexpected(std::string("deployment setting test_connect_to is only for test builds"));
    if (auto found = value.find("test_connect_to"); found != value.end()) {
        if (!found->is_array()) return std::unexpected(std::string("deployment setting test_connect_to is malformed"));
        for (const auto& route : *found) {
            if (!route.is_string())
                return std::unexpected(std::string("deployment setting test_connect_to is malformed"));
            out.test_connect_to.push_back(route.get<std::string>());
        }
    }
    // Copied whole, whatever its JSON type, so a reader of this member cannot assume an object.
    if (auto found = value.find("updater"); found != value.end()) out.updater = *found;
    if (value.contains("test_ca_file")) {
        // The key's presence alone is refused here, before its value is looked at.
        if (!allow_loopback_http)
            return std::unexpected(std::string("deployment setting test_ca_file is only accepted by test builds"));
        if (auto r = read("test_ca_file", out.test_ca_file, false); !r) return std::unexpected(r.error());
    }
    return out;
}

} // namespace lib
