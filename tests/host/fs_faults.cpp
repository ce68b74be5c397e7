/*
 * Stands in front of the C library's fdopendir, readdir and unlink so that a test can make a
 * listing fail or act just before a deletion. A test sets up a fault with fail_listing or
 * before_unlink; the replacements look for a match under one mutex and otherwise pass the call on.
 * A fault clears itself when it fires, and reset drops those that did not.
 */
#include "fs_faults.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <mutex>
#include <optional>

namespace {

// With skipped 1 and entries 2, the first opening of the folder passes, the second is armed, and
// its third readdir fails.
struct Listing {
    std::string folder;
    int skipped = 0;
    int entries = 0;
    int error = 0;
    DIR* armed = nullptr;
};
struct Unlink {
    std::string path;
    std::function<void()> step;
};

std::mutex faults_mutex;
std::optional<Listing> listing;
std::optional<Unlink> deletion;

std::string folder_of(DIR* dir)
{
    char target[PATH_MAX] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(::dirfd(dir));
    // readlink adds no terminator, so the length sets the end of the string. On failure the result
    // is empty.
    const auto length = ::readlink(link.c_str(), target, sizeof(target) - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

template <class F> F next_symbol(const char* name) { return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name)); }

} // namespace

namespace fs_faults {

void fail_listing(std::string folder, int skipped, int entries, int error)
{
    std::lock_guard lock(faults_mutex);
    // The link under /proc gives a resolved path, so the folder is resolved too before they are
    // compared.
    listing = Listing {std::filesystem::weakly_canonical(folder).string(), skipped, entries, error};
}

void before_unlink(std::string path, std::function<void()> step)
{
    std::lock_guard lock(faults_mutex);
    deletion = Unlink {std::move(path), std::move(step)};
}

void reset()
{
    std::lock_guard lock(faults_mutex);
    listing.reset();
    deletion.reset();
}

} // namespace fs_faults

extern "C" {

DIR* fdopendir(int fd)
{
    static const auto real = next_symbol<DIR* (*)(int)>("fdopendir");
    DIR* dir = real(fd);
    std::lock_guard lock(faults_mutex);
    if (dir && listing && !listing->armed && folder_of(dir) == listing->folder) {
        if (listing->skipped == 0)
            listing->armed = dir;
        else
            --listing->skipped;
    }
    return dir;
}

dirent* readdir(DIR* dir)
{
    static const auto real = next_symbol<dirent* (*)(DIR*)>("readdir");
    {
        std::lock_guard lock(faults_mutex);
        if (listing && listing->armed == dir) {
            if (listing->entries == 0) {
                // A null result with errno set means an error; with errno unchanged it would mean
                // the end of the folder.
                errno = listing->error;
                listing.reset();
                return nullptr;
            }
            --listing->entries;
        }
    }
    return real(dir);
}

int unlink(const char* path)
{
    static const auto real = next_symbol<int (*)(const char*)>("unlink");
    std::function<void()> step;
    {
        std::lock_guard lock(faults_mutex);
        if (deletion && deletion->path == path) {
            // The step is moved out and runs after the lock is released, so it may itself call
            // unlink or set a new fault without a deadlock.
            step = std::move(deletion->step);
            deletion.reset();
        }
    }
    if (step) step();
    return real(path);
}

} // extern "C"
