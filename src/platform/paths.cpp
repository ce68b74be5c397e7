/*
 * Chooses the folder for this program's data from the environment. It only builds the path and
 * does not create the folder.
 */
#include "platform/paths.h"

#include <cstdlib>

#include "lib/context.h"

namespace platform {

std::expected<std::filesystem::path, std::string> app_data_dir()
{
    const char* data_home = std::getenv("XDG_DATA_HOME");
    std::filesystem::path base;
    // An empty or relative XDG_DATA_HOME counts as unset, so the result never depends on the
    // current directory.
    if (data_home && *data_home && std::filesystem::path(data_home).is_absolute()) {
        base = data_home;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) return std::unexpected(std::string("could not find the home folder of this user"));
        base = std::filesystem::path(home) / ".local" / "share";
    }
    return base / std::string(lib::kAppIdentifier);
}

} // namespace platform
