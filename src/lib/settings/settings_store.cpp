// The settings store: locks, reads, updates, the start-up load and the marker.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/settings/settings.h"
#include "platform/atomic_replace.h"
#include "platform/file_lock.h"
#include "platform/random.h"

namespace settings {

// Completed only in this file, so whoever holds a SettingsLock sees nothing of the file lock it
// owns.
struct SettingsLock::Held {
    platform::FileLock lock;
};

SettingsLock::SettingsLock(std::unique_ptr<Held> held)
    : held_(std::move(held))
{ }
// The moves and the destructor are defaulted here, below Held, because a unique_ptr can only
// destroy a complete type.
SettingsLock::SettingsLock(SettingsLock&&) noexcept = default;
SettingsLock& SettingsLock::operator=(SettingsLock&&) noexcept = default;
SettingsLock::~SettingsLock() = default;

namespace {

lib::AppError io_error(const std::error_code& error) { return lib::AppError::io(error.message()); }

// Call it straight after the failing system call, since a later library call may overwrite errno.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// The whole file, or nullopt when it does not exist.
std::expected<std::optional<std::string>, std::error_code> read_whole_file(const std::filesystem::path& path)
{
    auto fd = platform::open_file(path, O_RDONLY);
    if (!fd) {
        // Only a missing file becomes nullopt; an empty file comes back as an empty string, and
        // the other open errors are passed on.
        if (fd.error() == std::errc::no_such_file_or_directory) return std::nullopt;
        return std::unexpected(fd.error());
    }
    std::string bytes;
    char buffer[16384];
    for (;;) {
        ssize_t got = ::read(fd->get(), buffer, sizeof buffer);
        if (got < 0) {
            // A signal interrupted the read before it delivered anything, so the same read is
            // tried again.
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (got == 0) break;
        // A read may return less than the buffer holds, so only the bytes received are added, and
        // the loop runs until a read gives 0.
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

std::expected<bool, std::error_code> file_exists(const std::filesystem::path& path)
{
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) return true;
    // Only "not found" means absent. A failure such as a denied folder stays an error, so callers
    // never take it for a missing file.
    if (errno == ENOENT) return false;
    return std::unexpected(last_error());
}

lib::Result<void> write_file(const std::filesystem::path& path, std::string_view bytes)
{
    auto written = platform::replace_file_atomically(path, bytes);
    if (!written) return lib::fail(lib::ErrorKind::io, written.error());
    return {};
}

lib::Result<void> write_settings(const std::filesystem::path& path, const Settings& s)
{
    // The text is built before the disk is touched, so settings that cannot be turned into text
    // leave the stored file as it was.
    auto text = KORVEL_TRY(settings_text(s));
    return write_file(path, text);
}

// Decodes the code point starting at `at`, answering it and its length; 0 length when malformed.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t at)
{
    // Read as unsigned, because a plain char may be negative from 0x80 up and would break the
    // comparisons and shifts below. `at` must lie inside the text.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    std::size_t length = lead < 0x80 ? 1
        : (lead >> 5) == 0x6         ? 2
        : (lead >> 4) == 0xe         ? 3
        : (lead >> 3) == 0x1e        ? 4
                                     : 0;
    if (length == 0 || at + length > text.size()) return {0, 0};
    // The mask drops the length bits of the lead byte: 0x1f for two bytes, 0x0f for three, 0x07
    // for four. E3 80 80 starts as 0x3, and two steps of six bits make it 0xc0 and then 0x3000,
    // the ideographic space.
    char32_t point = length == 1 ? lead : lead & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80) return {0, 0};
        point = (point << 6) | (byte(at + i) & 0x3f);
    }
    return {point, length};
}

bool is_unicode_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The result is a view into the caller's text and lives no longer than that text. Malformed bytes
// end the trimming on their side and are kept.
std::string_view trim_unicode_space(std::string_view text)
{
    while (!text.empty()) {
        auto [point, length] = code_point_at(text, 0);
        if (length == 0 || !is_unicode_space(point)) break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        // Steps back from the last byte over continuation bytes (10xxxxxx) to the byte that starts
        // the last character.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80)
            --start;
        auto [point, length] = code_point_at(text, start);
        // The decoded character must end exactly at the end of the text. For 20 80 the space at 0
        // has length 1, not 2, so the stray byte stops the trimming instead of being cut along
        // with the space.
        if (length == 0 || start + length != text.size() || !is_unicode_space(point)) break;
        text.remove_suffix(length);
    }
    return text;
}

std::string identity_other_than(std::string_view taken)
{
    for (;;) {
        std::string fresh = platform::random_uuid_v4();
        if (fresh != taken) return fresh;
    }
}

// Gives both identities valid, distinct, canonical values; answers whether
// either stored text changed.
bool repair_identities(Settings& s)
{
    auto install = canonical_identity(s.install_id);
    auto device = canonical_identity(s.sync_device_id);
    std::string new_install, new_device;
    // Two valid but equal identities fail this test and go to the next branch, which keeps the
    // value for one side and draws a new one for the other.
    if (install && device && *install != *device) {
        new_install = *install;
        new_device = *device;
    } else if (install) {
        // A bound Library folder keeps knowing this device by the old identity.
        if (s.sync_folder) {
            // The old value goes to the device side here, and the install side gets the fresh one.
            new_device = *install;
            new_install = identity_other_than(new_device);
        } else {
            new_install = *install;
            new_device = identity_other_than(new_install);
        }
    } else if (device) {
        new_device = *device;
        new_install = identity_other_than(new_device);
    } else {
        new_install = platform::random_uuid_v4();
        new_device = identity_other_than(new_install);
    }
    bool changed = false;
    // Compared with the stored text rather than the canonical one, so a valid identity in another
    // spelling is also rewritten and reported as a change.
    if (new_install != s.install_id) {
        s.install_id = std::move(new_install);
        changed = true;
    }
    if (new_device != s.sync_device_id) {
        s.sync_device_id = std::move(new_device);
        changed = true;
    }
    return changed;
}

} // namespace

// Takes no lock itself; the store's methods hold theirs around it. Defaults stand in only for a
// missing file: a read or parse failure is returned, so an update cannot replace an unreadable
// file with defaults.
lib::Result<Settings> load_or_default(const std::filesystem::path& path)
{
    auto bytes = read_whole_file(path);
    if (!bytes) return std::unexpected(io_error(bytes.error()));
    if (!*bytes) return Settings {};
    return parse_settings(**bytes);
}

lib::Result<void> create_parent_dir(const std::filesystem::path& path)
{
    if (auto made = platform::create_private_dirs(path.parent_path()); !made)
        return std::unexpected(io_error(made.error()));
    return {};
}

// A path that could not be found is kept as its error text, which settings_file() then returns to
// each operation that needs the path.
SettingsStore::SettingsStore(std::expected<std::filesystem::path, std::string> path)
    : path_(std::move(path))
{ }

lib::Result<std::filesystem::path> SettingsStore::settings_file() const
{
    if (!path_) return lib::fail(lib::ErrorKind::io, path_.error());
    return *path_;
}

lib::Result<std::filesystem::path> SettingsStore::marker_file() const
{
    auto file = KORVEL_TRY(settings_file());
    return file.parent_path() / "telemetry-disabled";
}

// An empty optional is a success and means that the read goes on unlocked; callers must keep it
// apart from an error.
lib::Result<std::optional<SettingsLock>> SettingsStore::lock_for_read()
{
    auto lock_path = KORVEL_TRY(settings_file());
    // Must give the same name as in lock_for_update, or readers and writers would not exclude each
    // other: "a.json" is guarded by "a.lock" beside it.
    lock_path.replace_extension("lock");
    // Opened read-only first, so an existing lock file that this user may not write can still be
    // used for a shared lock.
    auto fd = platform::open_file(lock_path, O_RDONLY);
    if (!fd && fd.error() == std::errc::no_such_file_or_directory) {
        fd = platform::open_file(lock_path, O_RDWR | O_CREAT);
        // Where no lock file can exist, a read goes on without one.
        if (!fd
            && (fd.error() == std::errc::no_such_file_or_directory || fd.error() == std::errc::permission_denied
                || fd.error() == std::errc::operation_not_permitted || fd.error() == std::errc::read_only_file_system))
            return std::optional<SettingsLock>();
    }
    if (!fd) return std::unexpected(io_error(fd.error()));
    auto lock = platform::FileLock::take(std::move(*fd), platform::LockKind::shared);
    if (!lock) return std::unexpected(io_error(lock.error()));
    return std::optional<SettingsLock>(SettingsLock(std::make_unique<SettingsLock::Held>(std::move(*lock))));
}

lib::Result<SettingsLock> SettingsStore::lock_for_update()
{
    auto file = KORVEL_TRY(settings_file());
    // The lock file lies beside the settings file, so the folder must exist before the open.
    // Unlike a read, an update never goes on without its lock.
    KORVEL_TRY(create_parent_dir(file));
    auto fd = platform::open_file(std::filesystem::path(file).replace_extension("lock"), O_RDWR | O_CREAT);
    if (!fd) return std::unexpected(io_error(fd.error()));
    auto lock = platform::FileLock::take(std::move(*fd), platform::LockKind::exclusive);
    if (!lock) return std::unexpected(io_error(lock.error()));
    return SettingsLock(std::make_unique<SettingsLock::Held>(std::move(*lock)));
}

// Loads the file afresh on each call and runs `take` with the locks held. The Settings object dies
// on return, so `take` must answer a value, not a reference or view into it.
template <class F> auto SettingsStore::read(F&& take) -> lib::Result<decltype(take(std::declval<const Settings&>()))>
{
    // The mutex comes before the file lock, as in the other operations that take both; keep that
    // order.
    std::lock_guard guard(settings_mutex_);
    auto lock = KORVEL_TRY(lock_for_read());
    auto s = KORVEL_TRY(load_or_default(KORVEL_TRY(settings_file())));
    return take(s);
}

// Load, change and write happen under one exclusive lock, so changes made by others in between are
// not lost. `change` edits a local copy and answers whether it must be written; on false the file
// stays untouched.
template <class F> lib::Result<void> SettingsStore::update(F&& change)
{
    std::lock_guard guard(settings_mutex_);
    auto lock = KORVEL_TRY(lock_for_update());
    auto file = KORVEL_TRY(settings_file());
    auto s = KORVEL_TRY(load_or_default(file));
    if (change(s)) KORVEL_TRY(write_settings(file, s));
    return {};
}

lib::Result<StartupSettings> SettingsStore::load_at_startup()
{
    // The marker mutex is taken before the settings mutex, as in the consent functions below; the
    // reverse order could deadlock with them.
    std::lock_guard marker_guard(marker_mutex_);
    std::lock_guard guard(settings_mutex_);
    // An update lock even though this is a load, as the steps below may write the file.
    auto lock = KORVEL_TRY(lock_for_update());
    auto file = KORVEL_TRY(settings_file());
    auto marker = KORVEL_TRY(marker_file());
    auto marker_present = file_exists(marker);
    if (!marker_present) return std::unexpected(io_error(marker_present.error()));
    auto s = KORVEL_TRY(load_or_default(file));

    bool changed = false;
    // The marker wins over the stored choice, so an opt-out holds even when the settings still say
    // otherwise.
    if (*marker_present && s.telemetry_enabled != false) {
        s.telemetry_enabled = false;
        changed = true;
    }
    // Files before version 1 could hold a mode chosen under other rules.
    if (s.version == 0) {
        // Must run before the version is raised below, which would hide that the file was at 0.
        s.provider_mode = ProviderMode::managed;
        changed = true;
    }
    // The repair stands on the left of ||, because with `changed` first it would be skipped
    // whenever something had already changed.
    changed = repair_identities(s) || changed;
    // A version above the current one is not lowered.
    const bool outdated = s.version < kCurrentVersion;
    if (outdated) s.version = kCurrentVersion;
    if (changed || outdated) KORVEL_TRY(write_settings(file, s));
    // Written on every start with telemetry off, which restores a marker that has gone missing. A
    // failure here fails the whole load.
    if (s.telemetry_enabled == false) KORVEL_TRY(write_file(marker, kTelemetryDisabledMarker));
    return StartupSettings {s.install_id, s.sync_device_id, s.telemetry_enabled != false};
}

lib::Result<SettingsView> SettingsStore::read_for_view(bool has_api_key, bool has_search_key)
{
    return read([&](const Settings& s) { return settings_view(s, has_api_key, has_search_key); });
}

lib::Result<std::vector<std::string>> SettingsStore::read_custom_words()
{
    return read([](const Settings& s) { return s.custom_words; });
}

lib::Result<Settings> SettingsStore::read_agent_settings()
{
    return read([](const Settings& s) { return s; });
}

lib::Result<std::string> SettingsStore::read_for_voice_session()
{
    return read([](const Settings& s) { return s.sync_device_id; });
}

lib::Result<VoiceStartSettings> SettingsStore::read_for_voice_start()
{
    // Both values come from one load, so they belong to the same state of the file; two separate
    // reads could straddle an update.
    return read([](const Settings& s) { return VoiceStartSettings {s.sync_device_id, s.privacy_mode_enabled}; });
}

lib::Result<bool> SettingsStore::read_privacy_mode()
{
    return read([](const Settings& s) { return s.privacy_mode_enabled; });
}

lib::Result<std::optional<std::string>> SettingsStore::read_for_sync_toggle()
{
    // An empty optional inside a success means no folder is set; a failed read is the outer error.
    return read([](const Settings& s) { return s.sync_folder; });
}

lib::Result<SyncLoopSettings> SettingsStore::read_for_sync_loop()
{
    return read([](const Settings& s) { return SyncLoopSettings {s.sync_folder, s.sync_enabled, s.sync_user_id}; });
}

lib::Result<void> SettingsStore::update_provider_keys(
    std::string base_url, std::string model, std::optional<ProviderMode> provider_mode, bool search_enabled)
{
    // The captured parameters may be moved from because update() runs the change at most once,
    // before it returns.
    return update([&](Settings& s) {
        s.base_url = std::move(base_url);
        s.model = std::move(model);
        // Without a mode the stored one stays, while the other three values are always
        // overwritten.
        if (provider_mode) s.provider_mode = *provider_mode;
        s.search_enabled = search_enabled;
        return true;
    });
}

lib::Result<void> SettingsStore::update_for_account_check(
    bool enabled, std::optional<std::string> account, std::optional<std::string> folder)
{
    return update([&](Settings& s) {
        s.sync_enabled = enabled;
        // Switching sync off keeps the stored account. Switching it on with no account clears it.
        if (enabled) s.sync_user_id = std::move(account);
        if (folder) s.sync_folder = std::move(folder);
        return true;
    });
}

lib::Result<void> SettingsStore::update_for_sync_loop(std::optional<std::string> user_id)
{
    return update([&](Settings& s) {
        // An empty optional clears the stored account.
        s.sync_user_id = std::move(user_id);
        return true;
    });
}

lib::Result<void> SettingsStore::set_privacy_mode(bool enabled)
{
    return update([&](Settings& s) {
        // Answering false spares a rewrite of the file when nothing would change.
        if (s.privacy_mode_enabled == enabled) return false;
        s.privacy_mode_enabled = enabled;
        return true;
    });
}

lib::Result<void> SettingsStore::add_custom_word(std::string_view word)
{
    const std::string trimmed(trim_unicode_space(word));
    if (trimmed.empty()) return {};
    // Every word is read back by every later settings operation.
    std::size_t characters = 0;
    // Counts characters, not bytes, by skipping continuation bytes: "é" is C3 A9 and counts once.
    // A word of exactly the limit passes.
    for (unsigned char c : trimmed)
        if ((c & 0xc0) != 0x80) ++characters;
    if (characters > kCustomWordLimit)
        return lib::fail(lib::ErrorKind::parse,
            "A custom word is too long (at most " + std::to_string(kCustomWordLimit) + " characters)");
    return update([&](Settings& s) {
        // Compares exact bytes, so words that differ only in case are both kept. Adding a
        // duplicate succeeds without a write.
        if (std::find(s.custom_words.begin(), s.custom_words.end(), trimmed) != s.custom_words.end()) return false;
        s.custom_words.push_back(trimmed);
        return true;
    });
}

lib::Result<void> SettingsStore::remove_custom_word(std::string_view word)
{
    // Exact bytes, untrimmed: the word comes from the stored list itself.
    return update([&](Settings& s) {
        auto found = std::find(s.custom_words.begin(), s.custom_words.end(), word);
        // A word that is not in the list counts as removed, and the call succeeds without a write.
        if (found == s.custom_words.end()) return false;
        s.custom_words.erase(found);
        return true;
    });
}

// Leaves the marker alone. After an opt-in, persist_telemetry_consent must still remove it; until
// then consent reads as false, and the next start would set the choice back to false.
lib::Result<void> SettingsStore::update_telemetry_choice(bool enabled)
{
    return update([&](Settings& s) {
        s.telemetry_enabled = enabled;
        return true;
    });
}

// Needs neither the settings lock nor readable settings. Once the marker is there,
// read_telemetry_consent answers false whatever the settings hold.
lib::Result<void> write_telemetry_disabled_marker(SettingsStore& store)
{
    std::lock_guard marker_guard(store.marker_mutex_);
    auto marker = KORVEL_TRY(store.marker_file());
    return write_file(marker, kTelemetryDisabledMarker);
}

lib::Result<bool> read_telemetry_consent(SettingsStore& store)
{
    std::lock_guard marker_guard(store.marker_mutex_);
    auto marker = KORVEL_TRY(store.marker_file());
    auto present = file_exists(marker);
    // When the marker cannot be checked, the caller gets an error, never a consent.
    if (!present) return std::unexpected(io_error(present.error()));
    if (*present) return false;
    // Any stored value but an explicit false counts as consent. The settings mutex is taken inside
    // read(), after the marker mutex.
    return store.read([](const Settings& s) { return s.telemetry_enabled != false; });
}

// The last step of an opt-in: the marker goes only after the file, read again from disk, shows the
// choice as true.
lib::Result<void> persist_telemetry_consent(SettingsStore& store)
{
    std::lock_guard marker_guard(store.marker_mutex_);
    std::lock_guard guard(store.settings_mutex_);
    // Held until the marker is gone, so no other update can change the choice between the check
    // and the removal.
    auto lock = KORVEL_TRY(store.lock_for_update());
    auto file = KORVEL_TRY(store.settings_file());
    auto s = KORVEL_TRY(load_or_default(file));
    if (s.telemetry_enabled != true) return lib::fail(lib::ErrorKind::io, "Telemetry opt-in is not durably persisted");
    auto marker = KORVEL_TRY(store.marker_file());
    // A marker that is already gone is fine, so the call can be repeated.
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return std::unexpected(io_error(last_error()));
    return {};
}

} // namespace settings
