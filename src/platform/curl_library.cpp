/*
 * Loads libcurl at run time and binds its functions into one shared table.
 */
#include "platform/curl_library.h"

#include "platform/shared_library.h"

namespace platform {

namespace {
constexpr char kSoname[] = "libcurl.so.4";
}

const std::expected<CurlLibrary, std::string>& load_curl()
{
    // Initialised once even under concurrent first calls; a failed load is kept too, not retried.
    static const auto loaded = open_table<CurlLibrary>(kSoname, [](SharedLibrary& library, CurlLibrary& functions) {
#define KORVEL_CURL_BIND(name) library.bind(functions.name, "curl_" #name);
        KORVEL_CURL_FUNCTIONS(KORVEL_CURL_BIND)
#undef KORVEL_CURL_BIND
    });
    return loaded;
}

const CurlLibrary& curl() { return loaded_table(load_curl(), kSoname); }

} // namespace platform
