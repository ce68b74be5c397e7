/*
 * Opens a library at run time and looks up its functions. Lookups do not fail one by one: address
 * notes the first missing name, and finish reports it after all have been tried.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace platform {

std::expected<SharedLibrary, std::string> SharedLibrary::open(const char* soname)
{
    // Bound now, so that a symbol the library lacks fails here and not at some later call.
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror clears its message when read, so it is called once and kept.
        const char* reason = dlerror();
        return std::unexpected(std::string(soname) + " could not be loaded: " + (reason ? reason : "unknown reason"));
    }
    return SharedLibrary(handle, soname);
}

void* SharedLibrary::address(const char* name)
{
    void* found = dlsym(handle_, name);
    // Only the first missing name is kept; later ones do not overwrite it.
    if (!found && missing_.empty()) missing_ = name;
    return found;
}

std::expected<void, std::string> SharedLibrary::finish() const
{
    if (missing_.empty()) return {};
    return std::unexpected(soname_ + " has no function " + missing_);
}

void used_unloaded(const char* soname, const std::string& why)
{
    std::fprintf(stderr, "%s used before it was loaded: %s\n", soname, why.c_str());
    std::abort();
}

} // namespace platform
