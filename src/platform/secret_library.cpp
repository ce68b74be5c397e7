/*
 * Fills the table of libsecret functions on first use and shares it with the whole process.
 */
#include "platform/secret_library.h"

#include "platform/shared_library.h"

namespace platform {

namespace {
constexpr char kSoname[] = "libsecret-1.so.0";
}

const std::expected<SecretLibrary, std::string>& load_secret()
{
    // A static local is initialised once, even with several threads calling; a failure is kept too
    // and not tried again.
    static const auto loaded = open_table<SecretLibrary>(kSoname, [](SharedLibrary& library, SecretLibrary& functions) {
#define KORVEL_SECRET_BIND(name) library.bind(functions.name, #name);
        KORVEL_SECRET_FUNCTIONS(KORVEL_SECRET_BIND)
#undef KORVEL_SECRET_BIND
    });
    return loaded;
}

const SecretLibrary& secret() { return loaded_table(load_secret(), kSoname); }

} // namespace platform
