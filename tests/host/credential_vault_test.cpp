/*
 * Checks the credential vault twice: first over an in-memory fake backend, then over the real
 * Secret Service. With the fake, a test keeps its own handle on the backend's state, so it can
 * seed entries, inject failures and look at what a call left behind. The keyring tests first probe
 * with a read and skip when that fails, unless an environment variable turns the skip into a
 * failure. Throughout, a missing entry is a successful result without a value, and a failure is a
 * separate state.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "auth/credential_vault.h"
#include "platform/random.h"
#include "settings_fixtures.h"
#include "tests_support.h"

namespace credential_vault_test {

using auth::CredentialVault;
using testing_support::FakeSecretBackend;

using testing_support::repeat;

// The store must be declared before the vault: members are initialised in declaration order, and
// the vault's backend is built from that shared state. Each test gets a fresh fixture, so entries
// and injected failures do not carry over.
struct VaultFixture : ::testing::Test {
    std::shared_ptr<FakeSecretBackend::State> store = std::make_shared<FakeSecretBackend::State>();
    CredentialVault vault {std::make_unique<FakeSecretBackend>(store)};
};

TEST_F(VaultFixture, ReadSaveAndCompareAndSet)
{
    // The outer value() opens the result and the inner optional tells whether the entry exists, so
    // absence is no error here.
    EXPECT_EQ(vault.read("refresh-token").value(), std::nullopt);
    ASSERT_TRUE(vault.save("refresh-token", "r1"));
    EXPECT_EQ(vault.read("refresh-token").value(), "r1");

    using Opt = std::optional<std::string>;
    // An empty `expected` requires the entry to be absent, and an empty `replacement` deletes it.
    // The answer tells whether the stored state matched, not whether anything changed: absent to
    // absent answers true.
    struct Case {
        Opt stored, expected, replacement;
        bool answer;
        Opt after;
    } cases[] = {
        {{}, {}, "new", true, "new"}, // nothing stored: written
        {"old", {}, "new", false, "old"}, // something stored: kept
        {"x", "x", {}, true, {}}, // holds exactly x: deleted
        {"y", "x", {}, false, "y"}, // holds another value: kept
        {{}, "x", {}, false, {}}, // holds nothing
        {{}, {}, {}, true, {}}, // absent to absent
        {"a", "a", "b", true, "b"},
    };
    for (const auto& c : cases) {
        // The cases share one vault and one entry name, so the previous case's outcome has to go
        // first.
        store->entries.clear();
        if (c.stored) store->entries["e"] = *c.stored;
        EXPECT_EQ(vault.compare_and_set("e", c.expected, c.replacement).value(), c.answer);
        EXPECT_EQ(vault.read("e").value(), c.after);
    }
}

TEST_F(VaultFixture, StoreLimits)
{
    // The limit counts UTF-16 bytes: 1280 ASCII letters take 2 bytes each, exactly 2560. In the
    // next line, 640 characters at 4 bytes each reach the same 2560.
    EXPECT_TRUE(vault.save("k", repeat("a", 1280)));
    EXPECT_TRUE(vault.save("k", repeat("\xF0\x9F\x94\x91", 640))); // 640 surrogate pairs
    const std::string too_long
        = "Could not save to the credential vault: Attribute 'password encoded as UTF-16' is longer than platform "
          "limit of 2560 chars";
    // Each value is one UTF-16 unit too long, 2562 bytes, although the error text speaks of chars.
    for (const std::string& value : {repeat("a", 1281), repeat("\xF0\x9F\x94\x91", 640) + "a", repeat("é", 1281)}) {
        auto saved = vault.save("k", value);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), lib::AppError::make(lib::ErrorKind::secretStore, too_long));
    }
    // A refused save leaves the last accepted value in place.
    EXPECT_EQ(store->entries["k"], repeat("\xF0\x9F\x94\x91", 640));

    // The entry name has its own limit, checked on reading too: 513 passes, and 514 is reported as
    // a failure to open.
    EXPECT_TRUE(vault.read(std::string(513, 'u')));
    auto long_name = vault.read(std::string(514, 'u'));
    EXPECT_EQ(long_name.error().message,
        "Could not open the credential vault: Attribute 'user' is longer than platform limit of 513 chars");
}

TEST_F(VaultFixture, FailuresNameTheStep)
{
    // The first field picks the wording: true gives the "open" prefix whatever the operation,
    // false gives the prefix of the step that failed. The backend's text follows unchanged.
    const platform::SecretFailure failed {false, "Platform secure storage failure: boom"};
    const platform::SecretFailure unreachable {true, "Couldn't access platform secure storage: no bus"};
    store->entries["e"] = "v";
    auto message = [](const auto& result) { return result.error().message; };

    store->read_failure = failed;
    EXPECT_EQ(message(vault.read("e")), "Could not read the credential vault: Platform secure storage failure: boom");
    // compare_and_set has to read before it can compare, so a read failure surfaces with the read
    // wording.
    EXPECT_EQ(message(vault.compare_and_set("e", "v", {})),
        "Could not read the credential vault: Platform secure storage failure: boom");
    store->read_failure = unreachable;
    EXPECT_EQ(message(vault.read("e")),
        "Could not open the credential vault: Couldn't access platform secure storage: no bus");
    EXPECT_EQ(vault.read("e").error().code, lib::ErrorKind::secretStore);
    // Without this reset the compare_and_set below would stop at its read and not reach the
    // removal.
    store->read_failure.reset();

    store->write_failure = failed;
    EXPECT_EQ(
        message(vault.save("e", "w")), "Could not save to the credential vault: Platform secure storage failure: boom");
    store->remove_failure = failed;
    // The expected value has to match the stored "v", or the call would answer false without
    // trying to remove.
    EXPECT_EQ(message(vault.compare_and_set("e", "v", {})),
        "Could not clear the credential vault: Platform secure storage failure: boom");
    EXPECT_EQ(store->entries["e"], "v");
}

// The first compare_and_set is cut short by an exception from the backend's read. The second must
// then fail on the vault's own lock.
TEST(CredentialVault, LockBrokenByAnAbnormalEndStaysBroken)
{
    class ThrowingBackend final : public platform::SecretBackend {
    public:
        std::expected<std::optional<std::string>, platform::SecretFailure> read(const platform::SecretEntry&) override
        {
            if (throw_next) {
                // Cleared before the throw, so later reads succeed and the second call's error
                // cannot come from the backend.
                throw_next = false;
                throw std::runtime_error("backend crashed");
            }
            return std::nullopt;
        }
        std::expected<void, platform::SecretFailure> write(const platform::SecretEntry&, std::string_view) override
        {
            return {};
        }
        std::expected<void, platform::SecretFailure> remove(const platform::SecretEntry&) override { return {}; }
        bool throw_next = true;
    };
    CredentialVault vault(std::make_unique<ThrowingBackend>());
    EXPECT_THROW((void)vault.compare_and_set("e", {}, "v"), std::runtime_error);
    auto after = vault.compare_and_set("e", {}, "v");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), lib::AppError::make(lib::ErrorKind::secretStore, "Credential vault lock was poisoned"));
    EXPECT_TRUE(vault.read("e")); // read and save do not take the lock
}

// ---- the real Secret Service ----

TEST(SecretServiceVault, KeepsEntriesInTheKeyring)
{
    CredentialVault vault(platform::make_secret_service_backend());
    // The random suffix keeps this run apart from entries that earlier runs may have left in the
    // keyring.
    const std::string entry = "korvel-test:" + platform::random_alnum(10);
    auto probe = vault.read(entry);
    if (!probe) {
        // With this variable set, a run that needs the service cannot pass by skipping.
        if (std::getenv("KORVEL_REQUIRE_SECRET_SERVICE")) FAIL() << probe.error().message;
        GTEST_SKIP() << "no reachable secret service: " << probe.error().message;
    }
    EXPECT_EQ(*probe, std::nullopt);

    // ASCII, a four-byte character and Cyrillic together check that the text comes back unchanged.
    const std::string value = "sk-\xF0\x9F\x94\x91-ключ";
    ASSERT_TRUE(vault.save(entry, value));
    ASSERT_TRUE(vault.save(entry, value + "2")); // replaces, never duplicates
    // A second vault with its own backend shows that the value comes from the service, not from
    // the first vault's memory.
    CredentialVault fresh(platform::make_secret_service_backend());
    EXPECT_EQ(fresh.read(entry).value(), value + "2");
    // The outdated value is refused and the current one deletes the entry, which also cleans up
    // the keyring. The first vault must then see the entry gone.
    EXPECT_EQ(fresh.compare_and_set(entry, value, {}).value(), false);
    EXPECT_EQ(fresh.compare_and_set(entry, value + "2", {}).value(), true);
    EXPECT_EQ(vault.read(entry).value(), std::nullopt);
    EXPECT_EQ(vault.compare_and_set(entry, {}, {}).value(), true);
}

TEST(SecretServiceVault, FailsWithoutAService)
{
    // A service name nobody owns stands for a machine without a secret service
    // (with no session bus at all the calls fail the same way).
    const char* saved_name = std::getenv("SECRET_SERVICE_BUS_NAME");
    // Copied before setenv, which may invalidate the text that getenv pointed to.
    const std::string restore = saved_name ? saved_name : "";
    ::setenv("SECRET_SERVICE_BUS_NAME", "com.harrowfields.korvel.Test.NoSuchService", 1);
    // Puts the variable back even when an ASSERT returns early. `saved` is only tested for null,
    // to tell an unset variable from an empty one; the text comes from the copy. Declared before
    // the vault, it is destroyed after it.
    struct Restore {
        const char* saved;
        std::string value;
        ~Restore()
        {
            saved ? (void)::setenv("SECRET_SERVICE_BUS_NAME", value.c_str(), 1)
                  : (void)::unsetenv("SECRET_SERVICE_BUS_NAME");
        }
    } restore_name {saved_name, restore};
    CredentialVault vault(platform::make_secret_service_backend());
    const std::string open = "Could not open the credential vault: Couldn't access platform secure storage: ";
    auto read = vault.read("refresh-token");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, lib::ErrorKind::secretStore);
    EXPECT_TRUE(read.error().message.starts_with(open)) << read.error().message;
    auto saved = vault.save("provider-api-key:u", "sk-test");
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().message.starts_with(open)) << saved.error().message;
    // The secret being saved must not leak into the error text.
    EXPECT_EQ(saved.error().message.find("sk-test"), std::string::npos);
    // This expects an error, not the answer false: a result that holds false would still count as
    // success.
    EXPECT_FALSE(vault.compare_and_set("refresh-token", {}, "t"));
}

// Last of the keyring tests: it leaves the throw-away keyring locked.
TEST(SecretServiceVault, LockedKeyringIsNotAnEmptyOne)
{
    CredentialVault vault(platform::make_secret_service_backend());
    const std::string entry = "korvel-test:" + platform::random_alnum(10);
    if (auto probe = vault.read(entry); !probe) {
        if (std::getenv("KORVEL_REQUIRE_SECRET_SERVICE")) FAIL() << probe.error().message;
        GTEST_SKIP() << "no reachable secret service: " << probe.error().message;
    }
    // Something must be stored before locking, or a locked entry could not be told from an absent
    // one.
    ASSERT_TRUE(vault.save(entry, "stored"));
    ASSERT_TRUE(testing_support::lock_default_keyring());
    auto read = vault.read(entry);
    // The message is evaluated only when the read succeeded, so the dereference is valid there.
    ASSERT_FALSE(read) << "a locked entry read as " << (read->has_value() ? **read : "absent");
    EXPECT_EQ(read.error().code, lib::ErrorKind::secretStore);
    EXPECT_TRUE(read.error().message.starts_with("Could not read the credential vault: ")) << read.error().message;
    // With an empty `expected`, taking the locked entry for a missing one would allow "other" to
    // replace "stored".
    auto cleared = vault.compare_and_set(entry, {}, "other");
    EXPECT_FALSE(cleared) << "compare_and_set took a locked entry for a missing one";
}

} // namespace credential_vault_test
