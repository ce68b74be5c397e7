#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace platform {

// $XDG_DATA_HOME/com.harrowfields.korvel, or ~/.local/share/... without it.
std::expected<std::filesystem::path, std::string> app_data_dir();

} // namespace platform
