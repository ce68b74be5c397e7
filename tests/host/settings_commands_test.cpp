/*
 * Runs the settings commands through the real command table, over a settings file in a temporary
 * folder and a credential vault backed by memory. Plain settings go to the file, while API keys go
 * to the vault under the signed-in user's name. Most tests therefore sign in, call a command, and
 * then compare three things: the answer, the file's bytes and the backend's entries. Comparing
 * bytes from before and after a refused call shows that nothing was half written.
 */
#include <gtest/gtest.h>

#include "auth/auth_client.h"
#include "auth_support.h"
#include "lib/deployment.h"
#include "lib/settings/settings.h"
#include "lib/setup.h"
#include "settings_fixtures.h"
#include "tests_support.h"

namespace settings_commands_test {

using lib::Json;
using testing_support::read_bytes;
using testing_support::write_bytes;

// Answers an identity and then lets the account change before the caller checks it.
class RacingAuthClient final : public auth::AuthClient {
public:
    using AuthClient::AuthClient;
    lib::Result<auth::AccessToken> access_token() override
    {
        // The identity is taken before the sign-out, so the caller holds an answer for an account
        // that is no longer signed in.
        auto identity = AuthClient::access_token();
        if (sign_out_after_answer) (void)sign_out_session();
        return identity;
    }
    // Off by default, so the tests that do not set it get the ordinary client.
    bool sign_out_after_answer = false;
};

// The member order matters: the vault is built from `keys` and the client from `vault`, and
// members are initialized in the order they are declared.
struct CommandsFixture : ::testing::Test {
    testing_support::TempDir dir;
    std::filesystem::path file = dir / "settings.json";
    testing_support::FakeApp app;
    // Shared with the backend inside the vault, so a test can inspect the entries and switch
    // failures on between calls.
    std::shared_ptr<testing_support::FakeSecretBackend::State> keys
        = std::make_shared<testing_support::FakeSecretBackend::State>();
    std::shared_ptr<auth::CredentialVault> vault
        = std::make_shared<auth::CredentialVault>(std::make_unique<testing_support::FakeSecretBackend>(keys));
    // Uses the same vault as the settings commands, so the session's refresh token counts among
    // the backend's entries.
    std::shared_ptr<RacingAuthClient> auth = std::make_shared<RacingAuthClient>(vault);
    const lib::CommandTable table = lib::build_command_table();

    CommandsFixture()
    {
        // The store is registered before its file exists. The text is written at the end of this
        // constructor, before a test body can call a command.
        app.state().manage(std::make_shared<settings::SettingsStore>(file));
        app.state().manage(vault);
        // Registered under the base type, the one the commands work with; the virtual override
        // still makes the race happen.
        app.state().manage(std::static_pointer_cast<auth::AuthClient>(auth));
        // `telemetry_enabled` stays unset here, and the view test below expects it to be shown as
        // true.
        settings::Settings s;
        s.version = 2;
        s.install_id = "0b6b3c8e-8a4f-4c1e-9f0e-2d7a5c3b1e90";
        s.sync_device_id = "7d1e2f3a-4b5c-4d6e-8f90-a1b2c3d4e5f6";
        write_bytes(file, settings::settings_text(s).value());
    }

    void sign_in(const std::string& user) { testing_support::sign_in_as(*auth, user); }

    // The answer as JSON, or the rejection's payload (an AppError object or a plain text).
    Json ok(const std::string& name, Json args = Json::object())
    {
        auto reply = app.call(table, name, std::move(args));
        EXPECT_TRUE(reply.handled) << name;
        // A failed call is recorded and then answered with null, so a test that goes on with the
        // result does not parse a missing answer.
        if (!reply.outcome) {
            ADD_FAILURE() << name << " failed: " << reply.outcome.error().payload;
            return Json();
        }
        return Json::parse(*reply.outcome);
    }
    // The mirror of `ok`: an answer where a rejection was expected is the failure.
    lib::Rejection refused(const std::string& name, Json args = Json::object())
    {
        auto reply = app.call(table, name, std::move(args));
        EXPECT_TRUE(reply.handled) << name;
        if (reply.outcome) {
            ADD_FAILURE() << name << " answered " << *reply.outcome;
            return {};
        }
        return reply.outcome.error();
    }
    // Also checks the kind of rejection: an error from the command itself is an object, while bad
    // arguments give a plain text that must not be parsed.
    static Json error_of(const lib::Rejection& rejection)
    {
        EXPECT_TRUE(rejection.is_object) << rejection.payload;
        return rejection.is_object ? Json::parse(rejection.payload) : Json();
    }
    // A complete argument set for `set_settings`, with `extra` laid over it. For example,
    // `form({{"apiKey", "sk-1"}})` replaces the null key and leaves the mode null and the search
    // switch false.
    static Json form(Json extra = Json::object())
    {
        Json args = {{"baseUrl", ""}, {"model", ""}, {"providerMode", nullptr}, {"apiKey", nullptr},
            {"searchEnabled", false}, {"searchApiKey", nullptr}};
        for (auto& [k, v] : extra.items())
            args[k] = v;
        return args;
    }
    // Reads the file directly instead of asking a command, so it shows what was really saved.
    settings::Settings stored() const { return settings::parse_settings(read_bytes(file)).value(); }
};

TEST_F(CommandsFixture, SignedOutViewAndTheCloudSyncSwitch)
{
    auto s = stored();
    // The file says that sync is on and names a folder, but with nobody signed in the view must
    // show it off with a null folder, and must not change the file to match.
    s.sync_enabled = true;
    s.sync_folder = "/home/u/Library";
    write_bytes(file, settings::settings_text(s).value());
    const auto bytes = read_bytes(file);

    // Comparing the text fixes the order of the fields as well as their values.
    EXPECT_EQ(ok("get_settings").dump(),
        R"({"base_url":"","model":"","provider_mode":"managed","has_api_key":false,"search_enabled":false,)"
        R"("has_search_key":false,"telemetry_enabled":true,"sync_enabled":false,"sync_folder":null,)"
        R"("privacy_mode_enabled":false})");
    EXPECT_EQ(read_bytes(file), bytes);

    // A session about to expire cannot be used: still no error, and the vault is not read.
    testing_support::sign_in_as(*auth, "u1", 30);
    // With this failure set, a read of the vault would turn the call below into a rejection, so
    // its success proves that none took place.
    keys->read_failure = platform::SecretFailure {false, "must not be read"};
    EXPECT_EQ(ok("get_settings")["has_api_key"], false);
}

TEST_F(CommandsFixture, StoredKeysBelongToTheSignedInAccount)
{
    sign_in("A");
    EXPECT_EQ(ok("set_settings", form({{"providerMode", "custom"}, {"apiKey", "sk-a"}, {"baseUrl", " x "}})), nullptr);
    // The entry name joins the kind of key and the user, which keeps one account's keys apart from
    // another's.
    EXPECT_EQ(keys->entries.at("provider-api-key:A"), "sk-a");
    EXPECT_EQ(stored().provider_mode, settings::ProviderMode::custom);
    EXPECT_EQ(stored().base_url, " x "); // exactly as received
    // The key must be in neither the settings file nor the view, which tells just whether one
    // exists.
    EXPECT_EQ(read_bytes(file).find("sk-a"), std::string::npos);
    auto view = ok("get_settings");
    EXPECT_EQ(view["has_api_key"], true);
    EXPECT_EQ(view["has_search_key"], false);
    EXPECT_EQ(view.dump().find("sk-a"), std::string::npos);

    sign_in("B");
    EXPECT_EQ(ok("get_settings")["has_api_key"], false);
    (void)auth->sign_out_session();
    // Signing out did not remove the provider key, so the account finds it again on its return.
    sign_in("A");
    EXPECT_EQ(ok("get_settings")["has_api_key"], true);

    // Empty or null keys keep the stored ones; a null mode keeps the stored mode; managed keeps the keys.
    ASSERT_EQ(ok("set_settings", form({{"apiKey", ""}, {"searchApiKey", "s-a"}})), nullptr);
    EXPECT_EQ(keys->entries.at("provider-api-key:A"), "sk-a");
    EXPECT_EQ(keys->entries.at("search-api-key:A"), "s-a");
    EXPECT_EQ(stored().provider_mode, settings::ProviderMode::custom);
    ASSERT_EQ(ok("set_settings", form({{"providerMode", "managed"}, {"searchEnabled", true}})), nullptr);
    EXPECT_EQ(stored().provider_mode, settings::ProviderMode::managed);
    EXPECT_TRUE(stored().search_enabled);
    EXPECT_EQ(keys->entries.size(), 3u); // the two keys and the session's refresh token
}

TEST_F(CommandsFixture, SignedOutSetSettings)
{
    // Signed out, the plain fields can still be saved, and the address is stored without a check
    // of its form.
    ASSERT_EQ(
        ok("set_settings", form({{"baseUrl", "not an address"}, {"model", "m"}, {"searchEnabled", true}})), nullptr);
    EXPECT_EQ(stored().base_url, "not an address");
    EXPECT_EQ(stored().model, "m");
    EXPECT_TRUE(stored().search_enabled);

    const auto bytes = read_bytes(file);
    // Each of these three needs an account: the custom mode and either key. One of them is enough
    // to refuse the whole form.
    for (const Json& extra :
        {Json {{"providerMode", "custom"}}, Json {{"apiKey", "sk-1"}}, Json {{"searchApiKey", "s-1"}}}) {
        auto error = error_of(refused("set_settings", form(extra)));
        EXPECT_EQ(error, (Json {{"code", "unauthorized"}, {"message", "Sign in to use AI"}})) << extra.dump();
    }
    EXPECT_EQ(read_bytes(file), bytes);
    // Nobody signs in during this test, so not even a refresh token has been written.
    EXPECT_EQ(keys->writes, 0);
}

TEST_F(CommandsFixture, PartialFailureKeepsWhatWasSaved)
{
    sign_in("A");
    keys->write_failure = platform::SecretFailure {false, "Platform secure storage failure: full"};
    // Limits the failure to the search key, so the provider key can be written before it.
    keys->failing_prefix = "search-api-key:";
    const auto bytes = read_bytes(file);
    auto error
        = error_of(refused("set_settings", form({{"apiKey", "sk-new"}, {"searchApiKey", "s-new"}, {"model", "m"}})));
    EXPECT_EQ(error["code"], "secretStore");
    EXPECT_EQ(error["message"], "Could not save to the credential vault: Platform secure storage failure: full");
    // The provider key stays in the vault although the call failed. The settings file is
    // untouched, so the new model name was not saved.
    EXPECT_EQ(keys->entries.at("provider-api-key:A"), "sk-new");
    EXPECT_EQ(read_bytes(file), bytes);

    // A vault that cannot be read fails get_settings with the read message.
    keys->read_failure = platform::SecretFailure {false, "Platform secure storage failure: locked"};
    keys->failing_prefix = "";
    EXPECT_EQ(error_of(refused("get_settings"))["message"],
        "Could not read the credential vault: Platform secure storage failure: locked");
}

TEST_F(CommandsFixture, WithoutASecretServiceNothingIsWrittenElsewhere)
{
    // Signing in comes before the failure is set, because the refresh token goes into the same
    // backend.
    sign_in("A");
    // The flag is true here, and the message then begins with "Could not open" instead of the
    // "Could not save" of an ordinary write failure.
    keys->write_failure = platform::SecretFailure {true, "Couldn't access platform secure storage: no bus"};
    // The folder's names are compared as well as the file's bytes, so a key placed in some new
    // file would be noticed.
    const auto names = testing_support::folder_names(dir.path());
    const auto bytes = read_bytes(file);
    auto error = error_of(refused("set_settings", form({{"apiKey", "sk-secret"}})));
    EXPECT_EQ(error["code"], "secretStore");
    EXPECT_TRUE(error["message"].get<std::string>().starts_with("Could not open the credential vault: "));
    EXPECT_EQ(testing_support::folder_names(dir.path()), names);
    EXPECT_EQ(read_bytes(file), bytes);
}

TEST_F(CommandsFixture, AccountChangingInFlight)
{
    sign_in("A");
    auth->sign_out_after_answer = true;
    const Json changed = {{"code", "cancelled"}, {"message", "The account changed while this request was in flight"}};
    const auto bytes = read_bytes(file);
    EXPECT_EQ(error_of(refused("set_settings", form({{"apiKey", "sk-a"}}))), changed);
    // The sign-out took the refresh token away, so an empty backend shows that the API key was not
    // stored for the departed account.
    EXPECT_TRUE(keys->entries.empty());
    EXPECT_EQ(read_bytes(file), bytes);

    // The first call ended signed out, so a new session is needed. The switch is still on and now
    // hits `get_settings`.
    sign_in("A");
    EXPECT_EQ(error_of(refused("get_settings")), changed);
}

TEST_F(CommandsFixture, CustomWordsAndPrivacyMode)
{
    // The four inputs leave two words: the first is trimmed, the second repeats it, the third
    // differs in case and counts as new, and the blank one adds nothing. All four answer null.
    for (const char* word : {"  Zorblat  ", "Zorblat", "zorblat", "   "})
        EXPECT_EQ(ok("add_custom_word", {{"word", word}}), nullptr);
    EXPECT_EQ(ok("get_custom_words"), (Json {"Zorblat", "zorblat"}));

    const auto bytes = read_bytes(file);
    // Missing or mistyped arguments are rejected before the command does its work, so the file
    // keeps its bytes.
    auto missing = refused("add_custom_word", Json::object());
    EXPECT_FALSE(missing.is_object);
    EXPECT_EQ(missing.payload,
        "invalid args `word` for command `add_custom_word`: command add_custom_word missing required key word");
    EXPECT_FALSE(refused("add_custom_word", {{"word", 5}}).is_object);
    EXPECT_EQ(read_bytes(file), bytes);

    // A word past 100 characters is refused and writes nothing; the spaces
    // around a word do not count.
    EXPECT_EQ(ok("add_custom_word", {{"word", " " + std::string(100, 'w') + " "}}), nullptr);
    const auto with_long_word = read_bytes(file);
    std::string accented; // 101 characters of two bytes each
    for (int i = 0; i < 101; ++i)
        accented += "\xc3\xa9";
    // Two words are one character over the limit and the last is 1 MiB long; all get the same
    // message.
    for (const std::string& word : {std::string(101, 'w'), accented, std::string(1024 * 1024, 'w')}) {
        auto error = error_of(refused("add_custom_word", {{"word", word}}));
        EXPECT_EQ(error, (Json {{"code", "parse"}, {"message", "A custom word is too long (at most 100 characters)"}}));
    }
    EXPECT_EQ(read_bytes(file), with_long_word);

    // Removal respects case: "zorblat" stays, and the remaining words keep the order in which they
    // were added.
    EXPECT_EQ(ok("remove_custom_word", {{"word", "Zorblat"}}), nullptr);
    EXPECT_EQ(ok("get_custom_words"), (Json {"zorblat", std::string(100, 'w')}));
    EXPECT_FALSE(refused("remove_custom_word", Json::object()).is_object);

    EXPECT_EQ(ok("set_privacy_mode_enabled", {{"enabled", true}}), nullptr);
    EXPECT_EQ(ok("get_settings")["privacy_mode_enabled"], true);
    EXPECT_FALSE(refused("set_settings", form({{"providerMode", "Custom"}})).is_object);
}

TEST_F(CommandsFixture, OverLongProviderFieldsAreRefusedAndNothingIsStored)
{
    sign_in("A");
    const auto bytes = read_bytes(file);
    const auto refusal = [](const std::string& message) { return Json {{"code", "parse"}, {"message", message}}; };
    // Each case is one character over its limit. The address prefix has 18 characters, so 18 +
    // 2031 makes 2049 against 2048. The last case pairs a good API key with a search key that is
    // too long, to show that all lengths are checked before the first key is stored.
    const std::vector<std::pair<Json, Json>> cases = {
        {{{"baseUrl", "https://x.example/" + std::string(2048 - 18 + 1, 'a')}},
            refusal("The endpoint address is too long (at most 2048 characters)")},
        {{{"model", std::string(257, 'm')}}, refusal("The model name is too long (at most 256 characters)")},
        {{{"apiKey", std::string(1281, 'k')}}, refusal("The API key is too long (at most 1280 characters)")},
        {{{"apiKey", "sk-fine"}, {"searchApiKey", std::string(1281, 's')}},
            refusal("The search API key is too long (at most 1280 characters)")},
    };
    // The dump is cut to 40 characters so that a failure message does not print the long values.
    for (const auto& [extra, expected] : cases)
        EXPECT_EQ(error_of(refused("set_settings", form(extra))), expected) << extra.dump().substr(0, 40);
    EXPECT_EQ(keys->entries.size(), 1u); // the session's refresh token only
    EXPECT_EQ(read_bytes(file), bytes);
    // At the limits everything is kept.
    EXPECT_EQ(ok("set_settings",
                  form({{"baseUrl", "https://x.example/" + std::string(2048 - 18, 'a')},
                      {"model", std::string(256, 'm')}, {"apiKey", std::string(1280, 'k')}})),
        nullptr);
    EXPECT_EQ(stored().model, std::string(256, 'm'));
    EXPECT_EQ(keys->entries.at("provider-api-key:A"), std::string(1280, 'k'));
}

TEST_F(CommandsFixture, PublicConfig)
{
    EXPECT_EQ(ok("get_public_config"), (Json {{"account_portal_url", app.deployment().account_portal_url}}));
    // Parses the deployment text built into the program, apart from the one the fake application
    // uses, so a bad built-in address fails here.
    auto shipped = lib::parse_deployment(lib::embedded_deployment_text(), false);
    ASSERT_TRUE(shipped);
    EXPECT_TRUE(shipped->account_portal_url.starts_with("https://"));
    EXPECT_TRUE(shipped->account_portal_url.ends_with("/portal"));
}

} // namespace settings_commands_test
