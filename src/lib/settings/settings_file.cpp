// The settings record's text form, its view for the interface and its identities.
#include <cctype>

#include "lib/app_handle.h"
#include "lib/record_reader.h"
#include "lib/settings/settings.h"

namespace settings {

namespace {

namespace records = lib::records;

// Built once, on first use, and shared by later reads; C++ makes the initialisation of a local
// static thread-safe. The names must match those in `settings_text` and `parse_settings`, since a
// member unknown here is skipped without an error.
const records::Shape& settings_shape()
{
    using namespace lib::records;
    // No member is required, so older or shorter files still load. Only the three nullable members
    // accept null: "model": null fails the whole record, as does a version of -1 or 2.0.
    static const Shape shape = record("Settings",
        {
            member("version", integer(IntegerWidth::u32)),
            member("base_url", text()),
            member("model", text()),
            member("custom_words", list_of(text())),
            member("search_enabled", boolean()),
            member("provider_mode", word({"managed", "custom"})),
            member("telemetry_enabled", nullable(boolean())),
            member("install_id", text()),
            member("sync_device_id", text()),
            member("sync_enabled", boolean()),
            member("sync_user_id", nullable(text())),
            member("sync_folder", nullable(text())),
            member("privacy_mode_enabled", boolean()),
        });
    return shape;
}

// The checked record holds each member with its declared type, or not at all.
template <class T> void take(const records::Value& record, const char* key, T& into)
{
    // A missing member leaves `into` untouched, which is how the defaults of `Settings` survive.
    // `get` throws on a wrong type, so this relies on the record having passed `settings_shape`.
    if (auto found = record.find(key); found != record.end()) into = found->get<T>();
}

// Missing and null both leave the optional empty. The null test must come before `get`, which
// would throw for a null.
template <class T> void take_optional(const records::Value& record, const char* key, std::optional<T>& into)
{
    if (auto found = record.find(key); found != record.end() && !found->is_null()) into = found->get<T>();
}

// Tests presence, not the value: an optional holding false is written as false, and only an empty
// one becomes null.
lib::Json optional_json(const auto& value) { return value ? lib::Json(*value) : lib::Json(nullptr); }

} // namespace

// These words go into the file and to the interface, and must stay the ones `settings_shape` and
// `decode_provider_mode` accept.
std::string_view provider_mode_name(ProviderMode mode) { return mode == ProviderMode::custom ? "custom" : "managed"; }

// Every field is written, defaults included, and an empty optional appears as null. Members the
// reader skipped are not in `Settings`, so a file that is loaded and written again loses them.
lib::Result<std::string> settings_text(const Settings& s)
{
    lib::Json file = lib::Json::object();
    file["version"] = s.version;
    file["base_url"] = s.base_url;
    file["model"] = s.model;
    file["custom_words"] = s.custom_words;
    file["search_enabled"] = s.search_enabled;
    file["provider_mode"] = provider_mode_name(s.provider_mode);
    file["telemetry_enabled"] = optional_json(s.telemetry_enabled);
    file["install_id"] = s.install_id;
    file["sync_device_id"] = s.sync_device_id;
    file["sync_enabled"] = s.sync_enabled;
    file["sync_user_id"] = optional_json(s.sync_user_id);
    file["sync_folder"] = optional_json(s.sync_folder);
    file["privacy_mode_enabled"] = s.privacy_mode_enabled;
    try {
        return file.dump(2);
    } catch (const nlohmann::json::exception& error) {
        // Only a text that is not UTF-8 gets here; nothing is written then.
        return lib::fail(lib::ErrorKind::io, error.what());
    }
}

// All or nothing: one member of the wrong type fails the whole file. The text {} gives a record of
// defaults with version 0, while an empty text is not JSON and fails.
lib::Result<Settings> parse_settings(std::string_view bytes)
{
    auto record = records::read_record(bytes, settings_shape());
    if (!record) return std::unexpected(lib::AppError::parse(record.error()));
    Settings s;
    take(*record, "version", s.version);
    take(*record, "base_url", s.base_url);
    take(*record, "model", s.model);
    take(*record, "custom_words", s.custom_words);
    take(*record, "search_enabled", s.search_enabled);
    // The shape admits just two words, so anything but "custom" is "managed" here.
    if (auto mode = record->find("provider_mode"); mode != record->end())
        s.provider_mode = *mode == "custom" ? ProviderMode::custom : ProviderMode::managed;
    take_optional(*record, "telemetry_enabled", s.telemetry_enabled);
    take(*record, "install_id", s.install_id);
    take(*record, "sync_device_id", s.sync_device_id);
    take(*record, "sync_enabled", s.sync_enabled);
    take_optional(*record, "sync_user_id", s.sync_user_id);
    take_optional(*record, "sync_folder", s.sync_folder);
    take(*record, "privacy_mode_enabled", s.privacy_mode_enabled);
    return s;
}

// Leaves out the version, the custom words, the install and device identities and the sync user. A
// telemetry choice never made is shown as on.
SettingsView settings_view(const Settings& s, bool has_api_key, bool has_search_key)
{
    return SettingsView {
        .base_url = s.base_url,
        .model = s.model,
        .provider_mode = s.provider_mode,
        .has_api_key = has_api_key,
        .search_enabled = s.search_enabled,
        .has_search_key = has_search_key,
        .telemetry_enabled = s.telemetry_enabled.value_or(true),
        .sync_enabled = s.sync_enabled,
        .sync_folder = s.sync_folder,
        .privacy_mode_enabled = s.privacy_mode_enabled,
    };
}

// An absent sync folder is sent as null, so the interface finds the same set of keys in every
// answer.
lib::Json to_json(const SettingsView& view)
{
    lib::Json out = lib::Json::object();
    out["base_url"] = view.base_url;
    out["model"] = view.model;
    out["provider_mode"] = provider_mode_name(view.provider_mode);
    out["has_api_key"] = view.has_api_key;
    out["search_enabled"] = view.search_enabled;
    out["has_search_key"] = view.has_search_key;
    out["telemetry_enabled"] = view.telemetry_enabled;
    out["sync_enabled"] = view.sync_enabled;
    out["sync_folder"] = optional_json(view.sync_folder);
    out["privacy_mode_enabled"] = view.privacy_mode_enabled;
    return out;
}

// Strips any wrapping, gathers 32 digits, then checks and lower-cases them. The URN prefix is
// matched in lower case only, and 45 is its 9 characters plus the 36 of the hyphenated form.
std::optional<std::string> canonical_identity(std::string_view text)
{
    // The four usual forms: bare digits, hyphenated, braced, URN.
    if (text.size() == 45 && text.starts_with("urn:uuid:")) text.remove_prefix(9);
    // 38 is the hyphenated form plus two braces. Bare digits in braces come to 34 characters and
    // are refused by the length tests below.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    std::string digits;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
            // Works both ways: a hyphen anywhere else is refused, and so is another character at
            // one of the four places. What passes leaves 36 - 4 = 32 characters in `digits`.
            if (hyphen_place != (text[i] == '-')) return std::nullopt;
            if (!hyphen_place) digits.push_back(text[i]);
        }
    } else if (text.size() == 32) {
        digits = text;
    } else {
        return std::nullopt;
    }
    // Stays true only while every digit seen is 0, so a single other digit makes the identity
    // usable.
    bool nil = true;
    for (char& c : digits) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        nil = nil && c == '0';
    }
    if (nil) return std::nullopt;
    // Groups of 8, 4, 4, 4 and 12 digits, starting at 0, 8, 12, 16 and 20.
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4)
        + "-" + digits.substr(20);
}

// Only builds the path; the file need not exist. A failure keeps its text and has the type the
// `SettingsStore` constructor takes, so it can be handed over as it is.
std::expected<std::filesystem::path, std::string> settings_path(lib::AppHandle& app)
{
    auto folder = app.app_data_dir();
    if (!folder) return std::unexpected(folder.error());
    return *folder / "settings.json";
}

} // namespace settings
