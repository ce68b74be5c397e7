#include "app_update/minisign.h"

#include <array>
#include <sodium.h>
#include <vector>

#include "app_update/release.h"
#include "platform/base64.h"
#include "platform/utf8.h"

namespace app_update {

namespace {

using Kind = UpdaterFailure::Kind;

constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";

std::unexpected<UpdaterFailure> refuse(Kind kind, std::string description)
{
    return std::unexpected(UpdaterFailure {kind, std::move(description)});
}

// A minisign file: its lines without line ends.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// base64 text (surrounding white space allowed), then UTF-8.
std::expected<std::string, UpdaterFailure> decode_file(std::string_view b64, Kind not_base64)
{
    while (!b64.empty() && (b64.back() == '\n' || b64.back() == '\r' || b64.back() == ' '))
        b64.remove_suffix(1);
    while (!b64.empty() && (b64.front() == '\n' || b64.front() == '\r' || b64.front() == ' '))
        b64.remove_prefix(1);
    auto decoded = platform::base64_decode_canonical(b64);
    if (!decoded) return refuse(not_base64, "the text is not valid base64");
    if (!platform::is_valid_utf8(*decoded)) return refuse(Kind::signature_utf8, "the text is not valid UTF-8");
    return *decoded;
}

struct PublicKey {
    std::array<unsigned char, 8> key_id;
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
};

struct Signature {
    bool prehashed = false;
    std::array<unsigned char, 8> key_id;
    std::array<unsigned char, crypto_sign_BYTES> signature;
    std::string trusted_comment;
    std::array<unsigned char, crypto_sign_BYTES> global_signature;
};

std::expected<PublicKey, UpdaterFailure> read_public_key(std::string_view b64)
{
    auto file = decode_file(b64, Kind::base64);
    if (!file) return std::unexpected(file.error());
    const auto lines = lines_of(*file);
    if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
        return refuse(Kind::minisign, std::string(kInvalidEncoding));
    auto raw = platform::base64_decode_canonical(lines[1]);
    if (!raw || raw->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || raw->substr(0, 2) != "Ed")
        return refuse(Kind::minisign, std::string(kInvalidEncoding));
    PublicKey key;
    std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw->begin() + 10, key.key.size(), key.key.begin());
    return key;
}

std::expected<Signature, UpdaterFailure> read_signature(std::string_view b64)
{
    auto file = decode_file(b64, Kind::base64);
    if (!file) return std::unexpected(file.error());
    const auto lines = lines_of(*file);
    constexpr std::string_view trusted_prefix = "trusted comment: ";
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(trusted_prefix))
        return refuse(Kind::minisign, std::string(kInvalidEncoding));
    auto raw = platform::base64_decode_canonical(lines[1]);
    if (!raw || raw->size() != 2 + 8 + crypto_sign_BYTES) return refuse(Kind::minisign, std::string(kInvalidEncoding));
    Signature out;
    const auto algorithm = raw->substr(0, 2);
    if (algorithm == "ED")
        out.prehashed = true;
    else if (algorithm != "Ed")
        return refuse(Kind::minisign, std::string(kInvalidEncoding));
    std::copy_n(raw->begin() + 2, 8, out.key_id.begin());
    std::copy_n(raw->begin() + 10, out.signature.size(), out.signature.begin());
    out.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    auto global = platform::base64_decode_canonical(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES) return refuse(Kind::minisign, std::string(kInvalidEncoding));
    std::copy_n(global->begin(), out.global_signature.size(), out.global_signature.begin());
    return out;
}

bool verify_detached(const unsigned char* signature, std::string_view message, const unsigned char* key)
{
    return crypto_sign_verify_detached(
               signature, reinterpret_cast<const unsigned char*>(message.data()), message.size(), key)
        == 0;
}

std::expected<void, UpdaterFailure> check_signed_version(std::string_view comment, std::string_view release_version)
{
    std::optional<std::string_view> signed_version;
    std::size_t start = 0;
    while (start <= comment.size()) {
        const auto tab = comment.find('\t', start);
        const auto field = comment.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
        if (field.starts_with("version:")) {
            signed_version = field.substr(8);
            break;
        }
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    if (!signed_version)
        return refuse(Kind::signature_missing_version,
            "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
            "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.");
    const auto a = parse_version(*signed_version), b = parse_version(release_version);
    const bool matches = a && b ? *a == *b : *signed_version == release_version;
    if (!matches)
        return refuse(Kind::signed_version_mismatch,
            "The update was signed for version " + std::string(*signed_version)
                + " but the update endpoint announced version " + std::string(release_version)
                + ". The endpoint response may have been tampered with to force installing a different release.");
    return {};
}

} // namespace

std::expected<void, UpdaterFailure> verify_package(std::string_view package, std::string_view public_key_b64,
    std::string_view signature_b64, std::string_view release_version)
{
    if (sodium_init() < 0) return refuse(Kind::minisign, "the signature library could not start");
    auto key = read_public_key(public_key_b64);
    if (!key) return std::unexpected(key.error());
    auto signature = read_signature(signature_b64);
    if (!signature) return std::unexpected(signature.error());
    if (signature->key_id != key->key_id)
        return refuse(Kind::minisign, "The signature was created with a different key than the one provided");
    bool valid = false;
    if (signature->prehashed) {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest {};
        crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(package.data()),
            package.size(), nullptr, 0);
        valid = verify_detached(signature->signature.data(),
            std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), key->key.data());
    } else {
        valid = verify_detached(signature->signature.data(), package, key->key.data());
    }
    if (!valid) return refuse(Kind::minisign, "The signature verification failed");
    std::string global_message(reinterpret_cast<const char*>(signature->signature.data()), signature->signature.size());
    global_message += signature->trusted_comment;
    if (!verify_detached(signature->global_signature.data(), global_message, key->key.data()))
        return refuse(Kind::minisign, "The signature verification failed");
    return check_signed_version(signature->trusted_comment, release_version);
}

} // namespace app_update
