#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform {

// Streaming SHA-256 (FIPS 180-4) over OpenSSL; the digest comes out as 64
// lower-case hexadecimal digits.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // Ends the digest; the object must not be updated afterwards.
    std::string finish_hex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view bytes);

} // namespace platform
