#pragma once

// libsecret opened the first time the credential vault is used: linked, it and
// what it brings (GIO, GObject, libmount, ...) were loaded and relocated before
// main() on every start.
#include <libsecret/secret.h>

#include <expected>
#include <string>

namespace platform {

// The GLib and GObject functions come from what libsecret loads.
#define KORVEL_SECRET_FUNCTIONS(X)                                                                                     \
    X(secret_service_get_type)                                                                                         \
    X(secret_service_open_sync)                                                                                        \
    X(secret_service_search_sync)                                                                                      \
    X(secret_service_store_sync)                                                                                       \
    X(secret_item_get_secret)                                                                                          \
    X(secret_item_get_locked)                                                                                          \
    X(secret_item_get_label)                                                                                           \
    X(secret_item_delete_sync)                                                                                         \
    X(secret_value_new)                                                                                                \
    X(secret_value_get)                                                                                                \
    X(secret_value_unref)                                                                                              \
    X(g_error_free)                                                                                                    \
    X(g_free)                                                                                                          \
    X(g_object_unref)                                                                                                  \
    X(g_hash_table_new)                                                                                                \
    X(g_hash_table_insert)                                                                                             \
    X(g_hash_table_unref)                                                                                              \
    X(g_str_hash)                                                                                                      \
    X(g_str_equal)                                                                                                     \
    X(g_list_length)                                                                                                   \
    X(g_list_free_full)                                                                                                \
    X(g_utf8_validate_len)

struct SecretLibrary {
#define KORVEL_SECRET_MEMBER(name) decltype(&::name) name = nullptr;
    KORVEL_SECRET_FUNCTIONS(KORVEL_SECRET_MEMBER)
#undef KORVEL_SECRET_MEMBER
};

// libsecret's functions, the library opened on the first call; the failure
// says why it could not be.
const std::expected<SecretLibrary, std::string>& load_secret();

// The functions, for code that runs only after load_secret() succeeded.
const SecretLibrary& secret();

} // namespace platform
