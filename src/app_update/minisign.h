#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app_update/failures.h"

namespace app_update {

// Accepts `package` only when `signature_b64` (a base64 signature file) verifies
// it under `public_key_b64` (a base64 public-key file), with the trusted comment
// signed too and naming `release_version` in its "version:" field. Both the
// prehashed and the legacy signature algorithms are accepted.
std::expected<void, UpdaterFailure> verify_package(std::string_view package, std::string_view public_key_b64,
    std::string_view signature_b64, std::string_view release_version);

} // namespace app_update
