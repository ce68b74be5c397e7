#pragma once

// The user's settings: the record kept in "settings.json", its exact text form,
// and `SettingsStore`, the only owner of that file, of "settings.lock" beside
// it and of the "telemetry-disabled" marker. The store keeps no copy in
// memory: every operation reads the file again under its mutex and a byte-range
// lock on "settings.lock" (shared to read, exclusive to update), so changes by
// another process are seen at once and concurrent updates never lose each
// other's changes. Lock order: marker mutex (start-up load and marker
// operations only), settings mutex, file lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/app_error.h"
#include "lib/dispatcher.h"

namespace lib {
class AppHandle;
class CommandTable;
} // namespace lib

namespace auth {
class CredentialVault;
} // namespace auth

namespace settings {

enum class ProviderMode { managed, custom };

std::string_view provider_mode_name(ProviderMode mode);

// The settings file record, fields in the order the file lists them. A field
// missing from the file takes the value given here.
struct Settings {
    std::uint32_t version = 0;
    std::string base_url;
    std::string model;
    std::vector<std::string> custom_words;
    bool search_enabled = false;
    ProviderMode provider_mode = ProviderMode::managed;
    std::optional<bool> telemetry_enabled; // absent: the user never chose, which counts as on
    std::string install_id;
    std::string sync_device_id;
    bool sync_enabled = false;
    std::optional<std::string> sync_user_id;
    std::optional<std::string> sync_folder;
    bool privacy_mode_enabled = false;

    bool operator==(const Settings&) const = default;
};

inline constexpr std::uint32_t kCurrentVersion = 2;

// What the interface may see of the settings; stored keys only as presence flags.
struct SettingsView {
    std::string base_url;
    std::string model;
    ProviderMode provider_mode = ProviderMode::managed;
    bool has_api_key = false;
    bool search_enabled = false;
    bool has_search_key = false;
    bool telemetry_enabled = true;
    bool sync_enabled = false;
    std::optional<std::string> sync_folder;
    bool privacy_mode_enabled = false;
};

// What the start-up load hands to setup.
struct StartupSettings {
    std::string install_id;
    std::string sync_device_id;
    bool telemetry_allowed = true;
};

struct VoiceStartSettings {
    std::string sync_device_id;
    bool privacy_mode_enabled = false;
};

struct SyncLoopSettings {
    std::optional<std::string> sync_folder;
    bool sync_enabled = false;
    std::optional<std::string> sync_user_id;
};

// The file text: two-space pretty-printed, keys in record order, no final line break.
lib::Result<std::string> settings_text(const Settings& settings);
// Reads the file's bytes; any failure is code parse with the reader's description.
lib::Result<Settings> parse_settings(std::string_view bytes);

SettingsView settings_view(const Settings& settings, bool has_api_key, bool has_search_key);
lib::Json to_json(const SettingsView& view);

// The canonical text (lower-case, hyphenated) of an identity written in any
// usual UUID form; nullopt for anything else and for the nil UUID.
std::optional<std::string> canonical_identity(std::string_view text);

// The path of "settings.json" in the application data folder, or the text of
// the failure to find that folder.
std::expected<std::filesystem::path, std::string> settings_path(lib::AppHandle& app);

// Reads the record at `path`; a missing file gives the defaults (nothing is created).
lib::Result<Settings> load_or_default(const std::filesystem::path& path);

// Creates the folder of `path` with any missing parents.
lib::Result<void> create_parent_dir(const std::filesystem::path& path);

class SettingsStore;

// An open "settings.lock" holding its lock; the lock ends with the handle.
class SettingsLock {
public:
    SettingsLock(SettingsLock&&) noexcept;
    SettingsLock& operator=(SettingsLock&&) noexcept;
    ~SettingsLock();

private:
    friend class SettingsStore;
    struct Held;
    explicit SettingsLock(std::unique_ptr<Held> held);
    std::unique_ptr<Held> held_;
};

class SettingsStore {
public:
    // Keeps the path, or the failure text that every operation then answers (code io).
    explicit SettingsStore(std::expected<std::filesystem::path, std::string> path);

    // Once at start-up: migration, identity repair and the marker, under both
    // mutexes and the exclusive lock.
    lib::Result<StartupSettings> load_at_startup();

    lib::Result<SettingsView> read_for_view(bool has_api_key, bool has_search_key);
    lib::Result<std::vector<std::string>> read_custom_words();
    lib::Result<Settings> read_agent_settings();
    lib::Result<std::string> read_for_voice_session();
    lib::Result<VoiceStartSettings> read_for_voice_start();
    lib::Result<bool> read_privacy_mode();
    lib::Result<std::optional<std::string>> read_for_sync_toggle();
    lib::Result<SyncLoopSettings> read_for_sync_loop();

    // The base URL and model exactly as given; the mode only when one is given.
    lib::Result<void> update_provider_keys(
        std::string base_url, std::string model, std::optional<ProviderMode> provider_mode, bool search_enabled);
    // With `enabled`, `account` becomes sync_user_id (absent clears it); a given folder replaces sync_folder.
    lib::Result<void> update_for_account_check(
        bool enabled, std::optional<std::string> account, std::optional<std::string> folder);
    lib::Result<void> update_for_sync_loop(std::optional<std::string> user_id);
    // Writes only when the stored value differs.
    lib::Result<void> set_privacy_mode(bool enabled);
    // Trims Unicode white space; an empty word or one already stored writes
    // nothing, a word longer than kCustomWordLimit characters is refused.
    static constexpr std::size_t kCustomWordLimit = 100;
    lib::Result<void> add_custom_word(std::string_view word);
    // Removes the entry equal to `word` byte for byte; writes nothing when there is none.
    lib::Result<void> remove_custom_word(std::string_view word);
    // The consent gate's choice update; always writes.
    lib::Result<void> update_telemetry_choice(bool enabled);

    // No lock handle when the lock file cannot be created here (missing folder,
    // access denied, read-only medium): the read then goes on unlocked.
    lib::Result<std::optional<SettingsLock>> lock_for_read();
    lib::Result<SettingsLock> lock_for_update();

    const std::expected<std::filesystem::path, std::string>& path() const { return path_; }

private:
    friend lib::Result<void> write_telemetry_disabled_marker(SettingsStore& store);
    friend lib::Result<bool> read_telemetry_consent(SettingsStore& store);
    friend lib::Result<void> persist_telemetry_consent(SettingsStore& store);

    lib::Result<std::filesystem::path> settings_file() const;
    lib::Result<std::filesystem::path> marker_file() const;

    // One generic read: settings mutex, shared lock, load, take out the wanted values.
    template <class F> auto read(F&& take) -> lib::Result<decltype(take(std::declval<const Settings&>()))>;
    // One generic update: settings mutex, exclusive lock, load, change; `change`
    // answers whether the record is to be written.
    template <class F> lib::Result<void> update(F&& change);

    std::expected<std::filesystem::path, std::string> path_;
    std::mutex marker_mutex_;
    std::mutex settings_mutex_;
};

// The marker's exact content.
inline constexpr std::string_view kTelemetryDisabledMarker = "disabled\n";

// Writes "telemetry-disabled" under the marker mutex alone.
lib::Result<void> write_telemetry_disabled_marker(SettingsStore& store);
// False when the marker exists; otherwise whether the stored choice is other than false.
lib::Result<bool> read_telemetry_consent(SettingsStore& store);
// Removes the marker once the stored choice is exactly true.
lib::Result<void> persist_telemetry_consent(SettingsStore& store);

// The apply step of set_settings: a non-empty provider key, then a non-empty
// search key, saved under the entries of `user_id`; then the settings update.
// No rollback: a key saved before a later failure stays saved.
lib::Result<void> store_provider_keys(SettingsStore& store, auth::CredentialVault& vault, std::string base_url,
    std::string model, std::optional<ProviderMode> provider_mode, const std::optional<std::string>& provider_key,
    bool search_enabled, const std::optional<std::string>& search_key, const std::optional<std::string>& user_id);

void register_commands(lib::CommandTable& table);

} // namespace settings
