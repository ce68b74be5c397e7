// The settings commands. Stored keys belong to the signed-in account and never
// travel back to the interface: get_settings reports only whether each exists.
#include "auth/auth_client.h"
#include "auth/credential_vault.h"
#include "lib/deployment.h"
#include "lib/dispatcher.h"
#include "lib/settings/settings.h"
#include "lib/switches.h"

namespace settings {

namespace {

using lib::CommandKind;
using lib::CommandResult;
using lib::Invocation;

// An absent key and an empty one both count as not given, so a form sent with an empty key field
// leaves the stored key as it is. Nothing in these commands clears a stored key.
bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

// What the settings keep is read on every later settings operation, so no
// field may grow without bound; a key is held to what the credential store of
// every platform can keep (2,560 bytes of UTF-16).
constexpr std::size_t kBaseUrlLimit = 2048;
// Counted in code points, as the base URL is, not in bytes.
constexpr std::size_t kModelLimit = 256;
// Counted in UTF-16 units of two bytes each: 1,280 units are exactly the 2,560 bytes named above.
constexpr std::size_t kKeyLimit = 1280;

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so each sequence counts
// once, at its first byte: "é" is two bytes and gives 1. The text is not checked for being
// well-formed.
std::size_t code_points(std::string_view utf8)
{
    std::size_t count = 0;
    for (unsigned char c : utf8)
        if ((c & 0xc0) != 0x80) ++count;
    return count;
}

// The length the text would have in UTF-16, found without converting it. A first byte of 0xf0 or
// above opens a four-byte sequence, which needs a surrogate pair and counts 2. For "a€😀", 8 bytes
// long, the sum is 1 + 1 + 2 = 4.
std::size_t utf16_units(std::string_view utf8)
{
    std::size_t units = 0;
    for (unsigned char c : utf8)
        if ((c & 0xc0) != 0x80) units += c >= 0xf0 ? 2 : 1;
    return units;
}

// The limit itself still passes: a base URL of 2048 characters is accepted, one of 2049 is
// refused. The caller picks the unit by the counter it uses for `size`.
lib::Result<void> within(std::size_t size, std::size_t limit, std::string_view what)
{
    if (size <= limit) return {};
    return lib::fail(
        lib::ErrorKind::parse, std::string(what) + " is too long (at most " + std::to_string(limit) + " characters)");
}

// `one_of` has already refused other words, so whatever is not "custom" here is "managed".
std::expected<ProviderMode, std::string> decode_provider_mode(const lib::Json& value)
{
    auto word = lib::decode::one_of(value, {"managed", "custom"});
    if (!word) return std::unexpected(word.error());
    return *word == "custom" ? ProviderMode::custom : ProviderMode::managed;
}

// Key presence is looked up under the signed-in account, then handed to the store, which builds
// the view from the file. A vault failure fails the command instead of being shown as a missing
// key.
lib::Result<lib::Json> get_settings(SettingsStore& store, auth::CredentialVault& vault, auth::AuthClient& auth)
{
    bool has_api_key = false, has_search_key = false;
    // Signed out (or a session that cannot be refreshed) is no error here: the view just shows no keys.
    if (auto token = auth.access_token()) {
        const auto& identity = token->identity;
        // The token was fetched before this lock, so the account may have changed in between.
        // Checking again under the lock keeps both vault reads on one account. The lock ends with
        // this block, before the settings file is read.
        auto session = auth.lock_session();
        if (!session.unchanged_since(identity))
            return lib::fail(lib::ErrorKind::cancelled, std::string(auth::kAccountChanged));
        // Only the presence of the entry is kept; the key itself is dropped within this statement.
        has_api_key = KORVEL_TRY(vault.read(auth::provider_key_entry(identity.user_id))).has_value();
        has_search_key = KORVEL_TRY(vault.read(auth::search_key_entry(identity.user_id))).has_value();
    }
    auto view = KORVEL_TRY(store.read_for_view(has_api_key, has_search_key));
    // With cloud sync switched off, sync is shown as off and without a folder, whatever the file
    // says. Only this view is changed, so the stored choice remains.
    if (!lib::cloud_sync_enabled()) {
        view.sync_enabled = false;
        view.sync_folder.reset();
    }
    return to_json(view);
}

struct ProviderForm {
    std::string base_url;
    std::string model;
    // Empty when the call gave no mode; the stored mode then stays as it is.
    std::optional<ProviderMode> provider_mode;
    std::optional<std::string> api_key;
    bool search_enabled = false;
    std::optional<std::string> search_api_key;
};

// Splits on whether the change concerns an account. Plain changes work signed out; custom mode or
// a new key needs a session, and failing to get a token ends the command before anything is
// stored.
lib::Result<void> set_settings(
    SettingsStore& store, auth::CredentialVault& vault, auth::AuthClient& auth, ProviderForm form)
{
    // Custom mode alone is enough: a form with "custom" and no keys still needs a signed-in
    // account, although no key is then saved.
    const bool needs_account
        = form.provider_mode == ProviderMode::custom || given(form.api_key) || given(form.search_api_key);
    // Neither key holds text on this path, so both are passed as absent, along with the account.
    if (!needs_account)
        return store_provider_keys(store, vault, std::move(form.base_url), std::move(form.model), form.provider_mode,
            std::nullopt, form.search_enabled, std::nullopt, std::nullopt);
    // A copy, because the token it comes from is gone at the end of this statement while the
    // identity is needed until the last one.
    const auto identity = KORVEL_TRY(auth.access_token()).identity;
    // Held across the key saves and the settings write, so that every key lands
    // under the account that is signed in at that moment.
    auto session = auth.lock_session();
    if (!session.unchanged_since(identity))
        return lib::fail(lib::ErrorKind::cancelled, std::string(auth::kAccountChanged));
    return store_provider_keys(store, vault, std::move(form.base_url), std::move(form.model), form.provider_mode,
        form.api_key, form.search_enabled, form.search_api_key, identity.user_id);
}

} // namespace

// Works in three stages: check everything, save the keys, write the settings. As the file comes
// last, a failed key save leaves the settings unchanged, so custom mode is not recorded for a key
// that was refused.
lib::Result<void> store_provider_keys(SettingsStore& store, auth::CredentialVault& vault, std::string base_url,
    std::string model, std::optional<ProviderMode> provider_mode, const std::optional<std::string>& provider_key,
    bool search_enabled, const std::optional<std::string>& search_key, const std::optional<std::string>& user_id)
{
    // All limits are tested before the first save. Otherwise an over-long search key would be
    // refused only after the new provider key had replaced the old one.
    KORVEL_TRY(within(code_points(base_url), kBaseUrlLimit, "The endpoint address"));
    KORVEL_TRY(within(code_points(model), kModelLimit, "The model name"));
    if (given(provider_key)) KORVEL_TRY(within(utf16_units(*provider_key), kKeyLimit, "The API key"));
    if (given(search_key)) KORVEL_TRY(within(utf16_units(*search_key), kKeyLimit, "The search API key"));
    // A key never goes under an entry without an account.
    if ((given(provider_key) || given(search_key)) && !user_id)
        return lib::fail(lib::ErrorKind::unauthorized, std::string(auth::kSignInToUseAi));
    if (given(provider_key)) KORVEL_TRY(vault.save(auth::provider_key_entry(*user_id), *provider_key));
    if (given(search_key)) KORVEL_TRY(vault.save(auth::search_key_entry(*user_id), *search_key));
    return store.update_provider_keys(std::move(base_url), std::move(model), provider_mode, search_enabled);
}

// Each handler fetches its state by name, unpacks its arguments and passes the outcome on through
// `lib::answer`. A failed `KORVEL_TRY` returns from the handler at once, so the steps after it do
// not run.
void register_commands(lib::CommandTable& table)
{
    table.add("get_settings", CommandKind::async, [](Invocation& call) -> CommandResult {
        auto store = KORVEL_TRY(call.state<SettingsStore>("store"));
        auto vault = KORVEL_TRY(call.state<auth::CredentialVault>("vault"));
        auto auth = KORVEL_TRY(call.state<auth::AuthClient>("auth"));
        return lib::answer(get_settings(*store, *vault, *auth));
    });
    table.add("set_settings", CommandKind::async, [](Invocation& call) -> CommandResult {
        auto store = KORVEL_TRY(call.state<SettingsStore>("store"));
        auto vault = KORVEL_TRY(call.state<auth::CredentialVault>("vault"));
        auto auth = KORVEL_TRY(call.state<auth::AuthClient>("auth"));
        ProviderForm form;
        // The whole form is unpacked before `set_settings` runs, so an argument that cannot be
        // read fails the command with nothing stored.
        form.base_url = KORVEL_TRY(call.args.text("baseUrl"));
        form.model = KORVEL_TRY(call.args.text("model"));
        form.provider_mode = KORVEL_TRY(call.args.optional<ProviderMode>("providerMode", decode_provider_mode));
        form.api_key = KORVEL_TRY(call.args.optional_text("apiKey"));
        form.search_enabled = KORVEL_TRY(call.args.boolean("searchEnabled"));
        form.search_api_key = KORVEL_TRY(call.args.optional_text("searchApiKey"));
        return lib::answer(set_settings(*store, *vault, *auth, std::move(form)));
    });
    table.add("get_custom_words", CommandKind::sync, [](Invocation& call) -> CommandResult {
        auto store = KORVEL_TRY(call.state<SettingsStore>("store"));
        return lib::answer(store->read_custom_words());
    });
    table.add("add_custom_word", CommandKind::inline_body, [](Invocation& call) -> CommandResult {
        auto store = KORVEL_TRY(call.state<SettingsStore>("store"));
        auto word = KORVEL_TRY(call.args.text("word"));
        // The word goes on as received: trimming, the length limit and the test for duplicates are
        // the store's work.
        return lib::answer(store->add_custom_word(word));
    });
    table.add("remove_custom_word", CommandKind::inline_body, [](Invocation& call) -> CommandResult {
        auto store = KORVEL_TRY(call.state<SettingsStore>("store"));
        auto word = KORVEL_TRY(call.args.text("word"));
        return lib::answer(store->remove_custom_word(word));
    });
    table.add("set_privacy_mode_enabled", CommandKind::inline_body, [](Invocation& call) -> CommandResult {
        auto store = KORVEL_TRY(call.state<SettingsStore>("store"));
        auto enabled = KORVEL_TRY(call.args.boolean("enabled"));
        return lib::answer(store->set_privacy_mode(enabled));
    });
    // Needs no store: the answer comes from the deployment alone and holds just this one address.
    table.add("get_public_config", CommandKind::inline_body, [](Invocation& call) -> CommandResult {
        lib::Json config = lib::Json::object();
        config["account_portal_url"] = call.app.deployment().account_portal_url;
        return config;
    });
}

} // namespace settings
