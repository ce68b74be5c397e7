/*
 * Adds the script engine's size flag to a flag string, unless script flags are there.
 */
#include "platform/engine_flags.h"

namespace platform {

std::string engine_flags_with_script_sizes(std::string_view existing)
{
    std::string flags(existing);
    for (std::size_t at = flags.find("--js-flags"); at != std::string::npos; at = flags.find("--js-flags", at + 1)) {
        const std::size_t end = at + std::string_view("--js-flags").size();
        // Whole words only: "--js-flags-x" does not count, but "--js-flags=" without a value does.
        if ((at == 0 || flags[at - 1] == ' ') && (end == flags.size() || flags[end] == '=' || flags[end] == ' '))
            return flags;
    }
    if (!flags.empty() && flags.back() != ' ') flags += ' ';
    return flags + kYoungGenerationFlag;
}

} // namespace platform
