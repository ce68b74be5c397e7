#include "app_update/failures.h"

namespace app_update {

using lib::AppError;
using lib::ErrorKind;
using Kind = UpdaterFailure::Kind;

AppError describe_updater_error(const UpdaterFailure& failure)
{
    const std::string& d = failure.description;
    switch (failure.kind) {
    case Kind::empty_endpoints:
    case Kind::unsupported_arch:
    case Kind::unsupported_os:
    case Kind::insecure_transport:
        return AppError::make(ErrorKind::notConfigured, "Updates are not available here: " + d);
    case Kind::semver:
    case Kind::release_json:
    case Kind::url_parse:
    case Kind::target_not_found:
    case Kind::target_fallback_not_found:
    case Kind::time_format:
        return AppError::make(ErrorKind::parse, "The update feed could not be read: " + d);
    case Kind::release_not_found:
        return AppError::make(ErrorKind::http, "The update service did not return an update feed.");
    case Kind::http_timeout:
        return AppError::make(ErrorKind::timeout, "The update service did not answer in time.");
    case Kind::http_failure:
    case Kind::network:
    case Kind::http_request:
        return AppError::make(ErrorKind::http, "Could not reach the update service: " + d);
    case Kind::minisign:
    case Kind::base64:
    case Kind::signature_utf8:
    case Kind::binary_not_found:
    case Kind::invalid_updater_format:
    case Kind::signed_version_mismatch:
    case Kind::signature_missing_version:
        return AppError::make(
            ErrorKind::updateRejected, "The downloaded update failed verification and was not installed: " + d);
    case Kind::restore_failed:
        return AppError::make(ErrorKind::io,
            "The update could not be installed, and the previous version of Korvel could not be put back. It was "
            "kept at "
                + d + " \u2014 move it back to Applications, or reinstall Korvel from the download page.");
    default:
        return AppError::make(ErrorKind::io, "The update could not be installed: " + d);
    }
}

AppError describe_http_status(std::optional<std::uint16_t> status)
{
    if (!status) return AppError::make(ErrorKind::http, "Could not reach the update service.");
    const int code = *status;
    if (code == 404) return AppError::make(ErrorKind::notFound, "No update has been published yet.");
    if (code == 429)
        return AppError::make(
            ErrorKind::http, "The update service is limiting requests right now (429). Korvel will try again later.");
    if (code >= 500 && code <= 599)
        return AppError::make(ErrorKind::http,
            "The update service is unavailable right now (" + std::to_string(code) + "). Korvel will try again later.");
    return AppError::make(ErrorKind::http, "The update service answered " + std::to_string(code) + ".");
}

} // namespace app_update
