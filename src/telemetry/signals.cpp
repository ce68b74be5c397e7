// The signal record, its file form and the default parameters.
#include <sys/utsname.h>

#include <cmath>
#include <cstdlib>

#include "lib/context.h"
#include "lib/record_reader.h"
#include "telemetry/telemetry.h"

namespace telemetry {

namespace records = lib::records;

// Each element is dumped on its own and joined by hand; an empty list gives "[]".
std::string serialize_signals(const std::vector<Signal>& signals)
{
    std::string out;
    out.reserve(128);
    out += '[';
    bool first = true;
    for (const auto& s : signals) {
        Json item = Json::object();
        item["appID"] = s.app_id;
        item["clientUser"] = s.client_user;
        item["sessionID"] = s.session_id;
        item["type"] = s.type;
        item["isTestMode"] = s.is_test_mode;
        // JSON has no NaN or infinity: such a value is written as null, and parse_signals reads it
        // back as absent.
        if (s.float_value) item["floatValue"] = std::isfinite(*s.float_value) ? Json(*s.float_value) : Json(nullptr);
        Json payload = Json::object();
        for (const auto& [key, value] : s.payload)
            payload[key] = value;
        item["payload"] = std::move(payload);
        if (!first) out += ',';
        first = false;
        // The replace handler puts U+FFFD in place of invalid UTF-8; the default one would throw,
        // and one bad string would block the whole list.
        out += item.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    out += ']';
    return out;
}

std::optional<std::vector<Signal>> parse_signals(std::string_view text)
{
    // Built on the first call and shared by later ones. floatValue may be missing or null, and
    // both leave float_value empty; the other keys must be there.
    static const records::Shape shape = records::list_of(records::record("Signal",
        {
            records::required_member("appID", records::text()),
            records::required_member("clientUser", records::text()),
            records::required_member("sessionID", records::text()),
            records::required_member("type", records::text()),
            records::required_member("isTestMode", records::boolean()),
            records::member("floatValue", records::nullable(records::number())),
            records::required_member("payload", records::map_of(records::any())),
        }));
    auto read = records::read_record(text, shape);
    if (!read) return std::nullopt;
    std::vector<Signal> out;
    for (const auto& item : *read) {
        Signal s;
        s.app_id = item["appID"].get<std::string>();
        s.client_user = item["clientUser"].get<std::string>();
        s.session_id = item["sessionID"].get<std::string>();
        s.type = item["type"].get<std::string>();
        s.is_test_mode = item["isTestMode"].get<bool>();
        if (auto f = item.find("floatValue"); f != item.end() && !f->is_null()) s.float_value = f->get<double>();
        // Payload values of any JSON type are accepted, each rebuilt from its own text, so a
        // number stays a number and a nested object stays whole.
        for (const auto& [key, value] : item["payload"].items())
            s.payload[key] = Json::parse(value.dump());
        out.push_back(std::move(s));
    }
    return out;
}

std::string system_version_of(std::string_view release)
{
    // "6.1.0-18-amd64" gives "6.1.0"; fewer than three numbers give "Unknown".
    std::string out;
    int parts = 0;
    std::size_t i = 0;
    // Each round takes a run of digits and, except after the third, the dot behind it. "6.8-rc1"
    // stops at the "-" and "6.8." has no digits for the third number, so both give "Unknown".
    while (parts < 3) {
        std::size_t start = i;
        while (i < release.size() && release[i] >= '0' && release[i] <= '9')
            ++i;
        if (i == start) return "Unknown";
        if (parts > 0) out += '.';
        out += release.substr(start, i - start);
        ++parts;
        if (parts < 3) {
            if (i >= release.size() || release[i] != '.') return "Unknown";
            ++i;
        }
    }
    return out;
}

std::optional<std::string> locale_of(const std::map<std::string, std::string>& environment)
{
    // In order of precedence: the first variable with a usable value decides and later ones are
    // not looked at.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto found = environment.find(name);
        if (found == environment.end() || found->second.empty()) continue;
        std::string value = found->second;
        // LANGUAGE lists preferences separated by ":"; the first one counts.
        value = value.substr(0, value.find(':'));
        // Cuts the encoding and the modifier: "de_AT.UTF-8@euro" leaves "de_AT", which is returned
        // as "de-AT".
        value = value.substr(0, value.find_first_of(".@"));
        // An empty first entry, as in ":de", moves on to the next variable, not to "de".
        if (value.empty()) continue;
        // Tested after the cut, so "C.UTF-8" counts as C. It also ends the search: LC_ALL=C gives
        // no locale even when LANG names one, provided LANGUAGE is unset.
        if (value == "C" || value == "POSIX") return std::nullopt;
        for (char& c : value)
            if (c == '_') c = '-';
        return value;
    }
    return std::nullopt;
}

// The locale key is left out when none is found, while a failed uname still yields a system
// version, "Unknown".
Payload default_parameters()
{
    Payload out;
    const std::string version(lib::kVersion);
    out["TelemetryDeck.AppInfo.version"] = version;
    out["TelemetryDeck.Device.platform"] = "Linux";
    out["TelemetryDeck.Device.operatingSystem"] = "Linux";
    struct utsname names { };
    out["TelemetryDeck.Device.systemVersion"] = ::uname(&names) == 0 ? system_version_of(names.release) : "Unknown";
    out["TelemetryDeck.Device.architecture"] = "x86_64";
    out["TelemetryDeck.SDK.name"] = std::string(kSdkName);
    out["TelemetryDeck.SDK.version"] = version;
    std::map<std::string, std::string> environment;
    // locale_of works on a map, not on the process environment, so the four variables are copied
    // first. An unset one is left out; an empty one is passed on and skipped there.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* value = std::getenv(name)) environment[name] = value;
    if (auto locale = locale_of(environment)) out["TelemetryDeck.RunContext.locale"] = *locale;
    out["TelemetryDeck.RunContext.isDebug"] = false;
    return out;
}

} // namespace telemetry
