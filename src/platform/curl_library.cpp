#include "platform/curl_library.h"

#include <cstdio>
#include <cstdlib>

#include "platform/shared_library.h"

namespace platform {

namespace {

std::expected<CurlLibrary, std::string> open_curl()
{
    auto library = SharedLibrary::open("libcurl.so.4");
    if (!library) return std::unexpected(library.error());
    CurlLibrary functions;
#define KORVEL_CURL_BIND(name) library->bind(functions.name, "curl_" #name);
    KORVEL_CURL_FUNCTIONS(KORVEL_CURL_BIND)
#undef KORVEL_CURL_BIND
    if (auto complete = library->finish(); !complete) return std::unexpected(complete.error());
    return functions;
}

} // namespace

const std::expected<const CurlLibrary*, std::string>& load_curl()
{
    static const std::expected<CurlLibrary, std::string> opened = open_curl();
    static const std::expected<const CurlLibrary*, std::string> answer
        = opened ? std::expected<const CurlLibrary*, std::string>(&*opened) : std::unexpected(opened.error());
    return answer;
}

const CurlLibrary& curl()
{
    const auto& loaded = load_curl();
    if (!loaded) {
        // A caller skipped load_curl(): a fault of this program, not of the machine.
        std::fprintf(stderr, "libcurl used before it was loaded: %s\n", loaded.error().c_str());
        std::abort();
    }
    return **loaded;
}

} // namespace platform
