#pragma once

// libcurl opened the first time a request, an address check or a date needs
// it: linked, it and what it brings (TLS, LDAP, SSH, ...) were loaded and
// relocated before main() on every start.
#include <curl/curl.h>

#include <expected>
#include <string>

namespace platform {

#define KORVEL_CURL_FUNCTIONS(X)                                                                                       \
    X(global_init)                                                                                                     \
    X(easy_init)                                                                                                       \
    X(easy_cleanup)                                                                                                    \
    X(easy_reset)                                                                                                      \
    X(easy_setopt)                                                                                                     \
    X(easy_getinfo)                                                                                                    \
    X(easy_strerror)                                                                                                   \
    X(easy_escape)                                                                                                     \
    X(free)                                                                                                            \
    X(getdate)                                                                                                         \
    X(multi_init)                                                                                                      \
    X(multi_cleanup)                                                                                                   \
    X(multi_add_handle)                                                                                                \
    X(multi_remove_handle)                                                                                             \
    X(multi_perform)                                                                                                   \
    X(multi_poll)                                                                                                      \
    X(multi_wakeup)                                                                                                    \
    X(multi_info_read)                                                                                                 \
    X(share_init)                                                                                                      \
    X(share_setopt)                                                                                                    \
    X(share_cleanup)                                                                                                   \
    X(slist_append)                                                                                                    \
    X(slist_free_all)                                                                                                  \
    X(url)                                                                                                             \
    X(url_set)                                                                                                         \
    X(url_get)                                                                                                         \
    X(url_cleanup)

// The functions used, each named as in libcurl without its "curl_". The
// variadic ones (easy_setopt, easy_getinfo, share_setopt) take their one value
// as libcurl reads it for the option: a long, a pointer or a curl_off_t.
struct CurlLibrary {
#define KORVEL_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
    KORVEL_CURL_FUNCTIONS(KORVEL_CURL_MEMBER)
#undef KORVEL_CURL_MEMBER
};

// libcurl's functions, the library opened on the first call; the failure says
// why it could not be.
const std::expected<CurlLibrary, std::string>& load_curl();

// The functions, for code that runs only after load_curl() succeeded.
const CurlLibrary& curl();

} // namespace platform
