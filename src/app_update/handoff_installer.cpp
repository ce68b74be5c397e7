#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app_update/update_service.h"
#include "lib/app_handle.h"
#include "platform/random.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace app_update {

namespace {

using Kind = UpdaterFailure::Kind;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

std::unexpected<UpdaterFailure> io_failure(std::string what)
{
    return std::unexpected(UpdaterFailure {Kind::io, std::move(what)});
}

// A folder of ours: created 0700 when missing, opened without following a link.
std::expected<platform::UniqueFd, UpdaterFailure> open_private_folder(int parent, const char* name, bool create)
{
    if (create && ::mkdirat(parent, name, 0700) != 0 && errno != EEXIST)
        return io_failure(std::string("could not create the folder ") + name + ": " + errno_text(errno));
    platform::UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return io_failure(std::string("could not open the folder ") + name + ": " + errno_text(errno));
    if (::fchmod(fd.get(), 0700) != 0) return io_failure("could not protect the folder: " + errno_text(errno));
    return fd;
}

class HandOffInstaller final : public UpdateInstaller {
public:
    std::expected<Outcome, UpdaterFailure> install(
        const UpdateCore& core, const AvailableUpdate& update, const std::string& package) override
    {
        if (core.executable.empty()) return io_failure("the program's own path is unknown");
        if (core.before_exit) core.before_exit();
        auto data_dir = core.app.app_data_dir();
        if (!data_dir) return io_failure("the application data folder is unknown: " + data_dir.error());
        std::error_code error;
        std::filesystem::create_directories(*data_dir, error);
        platform::UniqueFd data(::open(data_dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!data.valid()) return io_failure("could not open the application data folder: " + errno_text(errno));
        auto updates = open_private_folder(data.get(), "updates", true);
        if (!updates) return std::unexpected(updates.error());
        const std::string folder_name = platform::random_alnum(16);
        if (::mkdirat(updates->get(), folder_name.c_str(), 0700) != 0)
            return io_failure("could not create the installer's folder: " + errno_text(errno));
        const auto folder = *data_dir / "updates" / folder_name;
        const std::string file_name = "korvel-" + update.version + "-installer";
        auto started = place_and_start(updates->get(), folder_name, folder, file_name, update, package, core);
        if (!started) {
            ::unlinkat(updates->get(), (folder_name + "/" + file_name).c_str(), 0);
            ::unlinkat(updates->get(), folder_name.c_str(), AT_REMOVEDIR);
            return std::unexpected(started.error());
        }
        core.app.exit(0);
        return Outcome::exiting;
    }

private:
    static std::expected<void, UpdaterFailure> place_and_start(int updates, const std::string& folder_name,
        const std::filesystem::path& folder, const std::string& file_name, const AvailableUpdate& update,
        const std::string& package, const UpdateCore& core)
    {
        auto own = open_private_folder(updates, folder_name.c_str(), false);
        if (!own) return std::unexpected(own.error());
        platform::UniqueFd file(
            ::openat(own->get(), file_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
        if (!file.valid()) return io_failure("could not create the installer file: " + errno_text(errno));
        if (::fchmod(file.get(), 0700) != 0 || !platform::write_all(file.get(), package) || ::fsync(file.get()) != 0)
            return io_failure("could not write the installer file: " + errno_text(errno));
        file.reset(); // closed before it runs: a file open for writing cannot be executed

        const std::string path = (folder / file_name).string();
        std::vector<std::string> environment;
        for (char** entry = environ; entry && *entry; ++entry) {
            const std::string_view text(*entry);
            if (text.starts_with("KORVEL_UPDATE_PID=") || text.starts_with("KORVEL_UPDATE_VERSION=")
                || text.starts_with("KORVEL_UPDATE_EXECUTABLE="))
                continue;
            environment.emplace_back(text);
        }
        environment.push_back("KORVEL_UPDATE_PID=" + std::to_string(::getpid()));
        environment.push_back("KORVEL_UPDATE_VERSION=" + update.version);
        environment.push_back("KORVEL_UPDATE_EXECUTABLE=" + core.executable);
        std::vector<char*> envp;
        for (auto& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string program = path;
        char* argv[] = {program.data(), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        // Its own session, no terminal and none of our descriptors: it outlives us.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        for (int fd = 0; fd < 3; ++fd)
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        const std::string working = folder.string();
        posix_spawn_file_actions_addchdir_np(&actions, working.c_str());
        pid_t child = 0;
        const int spawned = ::posix_spawn(&child, path.c_str(), &actions, &attributes, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (spawned != 0) return io_failure("the installer could not be started: " + errno_text(spawned));
        return {};
    }
};

} // namespace

std::shared_ptr<UpdateInstaller> make_handoff_installer() { return std::make_shared<HandOffInstaller>(); }

} // namespace app_update
