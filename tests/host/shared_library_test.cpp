/*
 * Checks that C libraries opened at run time yield usable function tables. A small case with zlib
 * covers the loader's error texts; the libcurl and libsecret cases then go through each listed
 * function and call a few whose answers are known, without using a network or a secret service.
 * The last case starts the harness program with a false libcurl in its search path and reads its
 * exit status and error output.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <filesystem>

#include "platform/curl_library.h"
#include "platform/secret_library.h"
#include "platform/shared_library.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace shared_library_test {

namespace fs = std::filesystem;

TEST(SharedLibrary, AMissingLibraryOrFunctionIsAnErrorNamingIt)
{
    auto missing = platform::SharedLibrary::open("libkorvel-not-installed.so.0");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("libkorvel-not-installed.so.0 could not be loaded: ")) << missing.error();

    auto zlib = platform::SharedLibrary::open("libz.so.1");
    ASSERT_TRUE(zlib) << zlib.error();
    // The pointer type comes from zlib's own header, so the bound function is called with its true
    // signature. Starting from null lets the checks below tell bound from unbound.
    decltype(&::zlibVersion) version = nullptr;
    decltype(&::zlibVersion) absent = nullptr;
    decltype(&::zlibVersion) also_absent = nullptr;
    // bind returns nothing to check here; missing names are collected and reported by finish.
    // Hence several binds can run in a row before one check.
    zlib->bind(version, "zlibVersion");
    EXPECT_TRUE(zlib->finish());
    zlib->bind(absent, "korvel_no_such_function");
    zlib->bind(also_absent, "korvel_nor_this_one");
    // The first name missing is the one told.
    EXPECT_EQ(zlib->finish().error(), "libz.so.1 has no function korvel_no_such_function");
    ASSERT_NE(version, nullptr);
    // The function found by name and the one this test is linked with must report the same
    // version.
    EXPECT_STREQ(version(), zlibVersion());
    EXPECT_EQ(absent, nullptr);
}

TEST(SharedLibrary, LibcurlsTableIsWholeAndReachesLibcurl)
{
    const auto& loaded = platform::load_curl();
    ASSERT_TRUE(loaded) << loaded.error();
    const platform::CurlLibrary& curl = *loaded;
// The list macro applies this check to each of its entries, so a function added to the list is
// covered without touching the test. The message carries the name as text.
#define KORVEL_EXPECT_BOUND(name) EXPECT_NE(curl.name, nullptr) << #name;
    KORVEL_CURL_FUNCTIONS(KORVEL_EXPECT_BOUND)
#undef KORVEL_EXPECT_BOUND
    EXPECT_EQ(&platform::curl(), &curl);
    // Functions bound under the wrong names would answer otherwise.
    char* escaped = curl.easy_escape(nullptr, "a b/c", 5);
    // All 5 characters are passed by length: the space becomes %20 and the slash %2F. The result
    // belongs to libcurl and must go back through its own free.
    ASSERT_NE(escaped, nullptr);
    EXPECT_STREQ(escaped, "a%20b%2Fc");
    curl.free(escaped);
    EXPECT_STREQ(curl.easy_strerror(CURLE_OK), "No error");
    // One minute after the Unix epoch, hence 60.
    EXPECT_EQ(curl.getdate("Thu, 01 Jan 1970 00:01:00 GMT", nullptr), 60);
    // A variadic option, its value passed as the option's type reads it.
    CURL* easy = curl.easy_init();
    ASSERT_NE(easy, nullptr);
    // The suffix matters: libcurl reads this option as a long from the variable arguments, and a
    // plain int may have another size.
    EXPECT_EQ(curl.easy_setopt(easy, CURLOPT_TIMEOUT, 30L), CURLE_OK);
    EXPECT_EQ(curl.easy_setopt(easy, CURLOPT_URL, "https://example.invalid/"), CURLE_OK);
    char* url = nullptr;
    EXPECT_EQ(curl.easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url), CURLE_OK);
    // Before any transfer the effective URL is the one just set. The text belongs to the handle,
    // so it is compared before the cleanup.
    EXPECT_STREQ(url, "https://example.invalid/");
    curl.easy_cleanup(easy);
}

TEST(SharedLibrary, LibsecretsTableIsWholeAndReachesLibsecretAndGlib)
{
    const auto& loaded = platform::load_secret();
    ASSERT_TRUE(loaded) << loaded.error();
    const platform::SecretLibrary& secret = *loaded;
#define KORVEL_EXPECT_BOUND(name) EXPECT_NE(secret.name, nullptr) << #name;
    KORVEL_SECRET_FUNCTIONS(KORVEL_EXPECT_BOUND)
#undef KORVEL_EXPECT_BOUND
    // No Secret Service needed: a value and a GLib check.
    SecretValue* value = secret.secret_value_new("pass\xC3\xA9", 6, "text/plain");
    gsize length = 0;
    const gchar* bytes = secret.secret_value_get(value, &length);
    EXPECT_EQ(std::string(bytes, length), "pass\xC3\xA9");
    EXPECT_TRUE(secret.g_utf8_validate_len(bytes, length, nullptr));
    // C3 announces a two-byte sequence, so on its own it is incomplete and invalid.
    EXPECT_FALSE(secret.g_utf8_validate_len("\xC3", 1, nullptr));
    // bytes points into the value, so the reference is dropped after the last use.
    secret.secret_value_unref(value);
}

// The harness in a process whose "libcurl.so.4" is another library (zlib, by
// a link of that name found first): its start fails with the reason, it does not crash.
TEST(SharedLibrary, AStartWithoutAUsableLibcurlEndsWithItsReason)
{
    // Asks the loader which file zlib came from, so the test need not know where the system keeps
    // it.
    Dl_info info {};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&zlibVersion), &info), 0);
    // The process id keeps runs in parallel from sharing a folder.
    const fs::path folder = fs::temp_directory_path() / ("korvel-no-curl-" + std::to_string(getpid()));
    fs::create_directories(folder);
    fs::create_symlink(fs::canonical(info.dli_fname), folder / "libcurl.so.4");

    // The inherited search path is left out below, as a second entry of that name could win over
    // this one.
    std::vector<std::string> environment {"LD_LIBRARY_PATH=" + folder.string()};
    for (char** entry = environ; *entry; ++entry)
        if (!std::string_view(*entry).starts_with("LD_LIBRARY_PATH=")) environment.emplace_back(*entry);
    // The pointers are taken once the strings are all in place, since growing the vector would
    // move them. The list ends with a null, as the exec family expects.
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::array<int, 2> err {};
    ASSERT_EQ(pipe(err.data()), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard error goes into the pipe, and its standard input is /dev/null so that
    // it cannot wait for the terminal.
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const char* argv[] = {KORVEL_HARNESS_PATH, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, KORVEL_HARNESS_PATH, &actions, nullptr, const_cast<char**>(argv), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent holds its copy of the write end open, the read loop below would never see
    // the end of the output.
    close(err[1]);
    std::string said;
    std::array<char, 512> buffer {};
    for (ssize_t n; (n = read(err[0], buffer.data(), buffer.size())) > 0;)
        said.append(buffer.data(), static_cast<std::size_t>(n));
    close(err[0]);
    // The output is drained before waiting; a child that fills the pipe would otherwise block
    // while the parent waits for it.
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    fs::remove_all(folder);

    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 2);
    // The link leads to a genuine library, so loading succeeds and the failure appears at the
    // first function looked up.
    EXPECT_EQ(said, "korvel-harness: libcurl.so.4 has no function curl_global_init\n");
}

} // namespace shared_library_test
