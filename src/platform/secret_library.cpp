#include "platform/secret_library.h"

#include "platform/shared_library.h"

namespace platform {

namespace {

std::expected<SecretLibrary, std::string> open_secret()
{
    auto library = SharedLibrary::open("libsecret-1.so.0");
    if (!library) return std::unexpected(library.error());
    SecretLibrary functions;
#define KORVEL_SECRET_BIND(name) library->bind(functions.name, #name);
    KORVEL_SECRET_FUNCTIONS(KORVEL_SECRET_BIND)
#undef KORVEL_SECRET_BIND
    if (auto complete = library->finish(); !complete) return std::unexpected(complete.error());
    return functions;
}

} // namespace

const std::expected<const SecretLibrary*, std::string>& load_secret()
{
    static const std::expected<SecretLibrary, std::string> opened = open_secret();
    static const std::expected<const SecretLibrary*, std::string> answer
        = opened ? std::expected<const SecretLibrary*, std::string>(&*opened) : std::unexpected(opened.error());
    return answer;
}

} // namespace platform
