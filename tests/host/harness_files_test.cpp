#include <gtest/gtest.h>

#include <cstdio>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "settings_fixtures.h"
#include "tests_support.h"

namespace harness_files_test {

using lib::Json;
using testing_support::TempDir;
using testing_support::write_file;

extern char** environ;

const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// korvel-harness over a home folder of its own, one request at a time.
class Harness {
public:
    Harness(const TempDir& home, const Json& dialogs)
    {
        write_file(home / "dialogs.json", dialogs.dump());
        int to_child[2], from_child[2];
        EXPECT_EQ(::pipe(to_child), 0);
        EXPECT_EQ(::pipe(from_child), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]})
            posix_spawn_file_actions_addclose(&actions, fd);
        const std::string dialogs_file = (home / "dialogs.json").string();
        const std::string home_var = "HOME=" + home.path().string();
        const std::string data_var = "XDG_DATA_HOME=" + (home / "share").string();
        const char* argv[] = {KORVEL_HARNESS_PATH, "--dialogs", dialogs_file.c_str(), nullptr};
        const char* envp[] = {home_var.c_str(), data_var.c_str(), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, KORVEL_HARNESS_PATH, &actions, nullptr, const_cast<char**>(argv),
                      const_cast<char**>(envp)),
            0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        in_ = ::fdopen(to_child[1], "w");
        out_ = from_child[0];
    }
    ~Harness() { finish(); }

    // Sends one command; answers its reply, keeping the other lines before it.
    Json call(const std::string& name, const Json& args)
    {
        const Json request = {{"cmd", name}, {"args", args}, {"id", ++next_id_}};
        std::fputs((request.dump() + "\n").c_str(), in_);
        std::fflush(in_);
        while (auto line = read_line()) {
            Json value = Json::parse(*line);
            if (value.value("id", Json()) == next_id_) return value;
            lines.push_back(value);
        }
        return nullptr;
    }

    // Ends the input, as a process whose page went away; answers the exit status.
    int finish()
    {
        if (pid_ <= 0) return -1;
        std::fclose(in_);
        while (auto line = read_line())
            lines.push_back(Json::parse(*line));
        ::close(out_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
        return status;
    }

    std::vector<Json> lines; // dialogs shown, window destruction

private:
    // The next line of output; none at its end or after 30 s of silence, so a
    // hung harness fails the test instead of holding it.
    std::optional<std::string> read_line()
    {
        while (true) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            pollfd ready {out_, POLLIN, 0};
            if (::poll(&ready, 1, 30'000) <= 0) {
                ADD_FAILURE() << "korvel-harness went silent";
                return std::nullopt;
            }
            char chunk[4096];
            ssize_t got = ::read(out_, chunk, sizeof chunk);
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    pid_t pid_ = 0;
    std::FILE* in_ = nullptr;
    int out_ = -1;
    std::string buffer_;
    int next_id_ = 0;
};

Json checkpoint_args(const std::string& name)
{
    return {{"record",
        {{"id", kId}, {"revision", 3}, {"savedRevision", 1}, {"displayName", name}, {"checkpointedAt", 7},
            {"file", {{"version", 3}}}, {"drafts", Json::object()}}}};
}

TEST(HarnessFiles, SaveWriteReadAndRecordThroughOneGrant)
{
    TempDir home;
    write_file(home / "real.mdann", "x");
    std::filesystem::create_symlink(home / "real.mdann", home / "link.mdann");
    Harness harness(
        home, Json::array({{{"path", (home / "notes").string()}}, {{"path", (home / "link.mdann").string()}}}));

    const Json grant = harness.call("pick_document", {{"kind", "md"}, {"defaultName", "notes.md"}})["ok"];
    EXPECT_EQ(grant["path"], (home / "notes.md").string());
    EXPECT_TRUE(grant["fingerprint"].is_null());
    ASSERT_EQ(harness.lines.size(), 1u);
    EXPECT_EQ(harness.lines[0]["defaultName"], "notes.md");

    const Json fingerprint = harness.call("write_granted",
        {{"grantId", grant["id"]}, {"contents", "# Notes\n"}, {"binary", false}, {"expected", nullptr}})["ok"];
    EXPECT_EQ(testing_support::read_file(home / "notes.md"), "# Notes\n");
    EXPECT_EQ(harness.call("read_granted", {{"grantId", grant["id"]}, {"binary", false}})["ok"],
        (Json {{"contents", "# Notes\n"}, {"fingerprint", fingerprint}}));
    EXPECT_TRUE(harness.call("record_recent", {{"grantId", grant["id"]}})["ok"].is_null());
    EXPECT_EQ(harness.call("list_recent", Json::object())["ok"][0]["path"], (home / "notes.md").string());

    EXPECT_EQ(harness.call("pick_document", {{"kind", "open"}, {"defaultName", nullptr}})["err"],
        (Json {{"code", "blocked"},
            {"message", "Symbolic links are not supported as file targets; choose the original file"}}));
    EXPECT_EQ(harness.finish(), 0);

    // Grants do not outlive the process.
    Harness next(home, Json::array());
    EXPECT_EQ(next.call("read_granted", {{"grantId", grant["id"]}, {"binary", false}})["err"]["message"],
        "Choose this file through Open or Save first");
}

TEST(HarnessFiles, CloseDiscardsOnlyAtDestructionAndACrashKeepsTheRecord)
{
    TempDir home;
    const auto folder = home / "share/com.harrowfields.korvel/recovery";
    {
        Harness crashed(home, Json::array());
        EXPECT_TRUE(crashed.call("checkpoint_recovery", checkpoint_args("draft"))["ok"].is_null());
        EXPECT_TRUE(crashed.call("hold_recovery", {{"id", kId}, {"hold", "closing"}})["ok"].get<bool>());
        EXPECT_TRUE(crashed.call("discard_recovery_on_close", {{"id", kId}, {"attempt", "T"}})["ok"].get<bool>());
        // The process ends without its window being destroyed.
    }
    EXPECT_TRUE(std::filesystem::exists(folder / (kId + ".closing.json")));

    Harness next(home, Json::array());
    EXPECT_EQ(next.call("list_recovery", Json::object())["ok"],
        (Json::array({{{"id", kId}, {"displayName", "draft"}, {"checkpointedAt", 7}, {"error", nullptr}}})));
    next.call("hold_recovery", {{"id", kId}, {"hold", "closing"}});
    next.call("discard_recovery_on_close", {{"id", kId}, {"attempt", "U"}});
    EXPECT_TRUE(next.call("close_window_discarding_recovery", {{"attempt", "U"}})["ok"].is_null());
    EXPECT_EQ(next.call("list_recovery", Json::object())["ok"], Json::array());
    EXPECT_EQ(next.lines, std::vector<Json> {Json({{"destroyed", true}})});
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

} // namespace harness_files_test
