#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/app_error.h"

namespace app_update {

// A failure of the updater layer, by the kind the mapping below words.
struct UpdaterFailure {
    enum class Kind {
        empty_endpoints,
        unsupported_arch,
        unsupported_os,
        insecure_transport,
        semver,
        release_json,
        url_parse,
        target_not_found,
        target_fallback_not_found,
        time_format,
        release_not_found,
        http_timeout,
        http_failure,
        network,
        http_request,
        minisign,
        base64,
        signature_utf8,
        binary_not_found,
        invalid_updater_format,
        signed_version_mismatch,
        signature_missing_version,
        restore_failed, // description: the path the previous installation was left at
        io,
        extraction_path,
        archive,
        temp_dir_not_on_same_volume,
        temp_dir_not_found,
        authentication,
        linux_package,
        package_install,
        invalid_header,
        framework,
    };
    Kind kind;
    std::string description;
};

lib::AppError describe_updater_error(const UpdaterFailure& failure);

// The feed's answer status, or none when nothing came back.
lib::AppError describe_http_status(std::optional<std::uint16_t> status);

} // namespace app_update
