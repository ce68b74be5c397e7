/*
 * Reads, saves and conditionally swaps named secrets through a platform backend, and turns backend
 * failures into secretStore errors that open with the failed step. Each operation first passes its
 * entry name through open, which checks lengths without touching the backend. compare_and_set
 * holds the lock from its read to its write or removal, while read and save take no lock, so only
 * swaps on the same vault object exclude each other.
 */
#include "auth/credential_vault.h"

#include <exception>

#include "lib/context.h"

namespace auth {

namespace {

// The limits of the Windows credential store, kept on every platform so that
// what is stored here could be stored there.
constexpr std::size_t kUserLimit = 513;
constexpr std::size_t kTargetLimit = 32767;
// Counted in bytes, not characters: 1280 UTF-16 units fill it exactly, and one more gives 2562 and
// is refused.
constexpr std::size_t kSecretUtf16Limit = 2560;

std::string too_long(std::string_view attribute, std::size_t limit)
{
    return "Attribute '" + std::string(attribute) + "' is longer than platform limit of " + std::to_string(limit)
        + " chars";
}

lib::AppError vault_error(std::string_view step, std::string_view description)
{
    return lib::AppError::make(lib::ErrorKind::secretStore, std::string(step) + std::string(description));
}

constexpr std::string_view kOpenStep = "Could not open the credential vault: ";
constexpr std::string_view kReadStep = "Could not read the credential vault: ";
constexpr std::string_view kSaveStep = "Could not save to the credential vault: ";
constexpr std::string_view kClearStep = "Could not clear the credential vault: ";

// A store that could not be reached fails as an open, whatever the operation.
lib::AppError from_failure(std::string_view step, const platform::SecretFailure& failure)
{
    return vault_error(failure.opening ? kOpenStep : step, failure.description);
}

// Bytes of the text once encoded as UTF-16 (the stored form on Windows).
std::size_t utf16_bytes(std::string_view utf8)
{
    // Counts from lead bytes alone, without decoding. "é" is two UTF-8 bytes but one unit, so 2
    // bytes; an emoji of four UTF-8 bytes has a lead byte of 0xf0 or more and gives two units, so
    // 4 bytes.
    std::size_t units = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xc0) == 0x80) continue; // continuation bytes add nothing
        units += (c >= 0xf0) ? 2 : 1; // code points beyond the BMP take a surrogate pair
    }
    return units * 2;
}

// Marks the lock broken when the scope is left by an exception.
class PoisonOnUnwind {
public:
    explicit PoisonOnUnwind(bool& poisoned)
        : poisoned_(poisoned)
        , exceptions_(std::uncaught_exceptions())
    { }
    ~PoisonOnUnwind()
    {
        // Compared with the count at entry, not with zero, so a scope entered during another
        // unwinding is not blamed for it. An ordinary error return leaves the flag alone.
        if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
    }

private:
    bool& poisoned_;
    int exceptions_;
};

} // namespace

std::string provider_key_entry(std::string_view user_id) { return "provider-api-key:" + std::string(user_id); }
std::string search_key_entry(std::string_view user_id) { return "search-api-key:" + std::string(user_id); }

CredentialVault::CredentialVault(std::unique_ptr<platform::SecretBackend> backend)
    : backend_(std::move(backend))
{ }

lib::Result<platform::SecretEntry> CredentialVault::open(std::string_view entry) const
{
    platform::SecretEntry opened {std::string(lib::kAppIdentifier), std::string(entry),
        std::string(entry) + "." + std::string(lib::kAppIdentifier)};
    // Both names are measured in bytes as held here, without the UTF-16 conversion that save
    // applies to the secret.
    if (opened.user.size() > kUserLimit) return std::unexpected(vault_error(kOpenStep, too_long("user", kUserLimit)));
    if (opened.label.size() > kTargetLimit)
        return std::unexpected(vault_error(kOpenStep, too_long("target", kTargetLimit)));
    return opened;
}

lib::Result<std::optional<std::string>> CredentialVault::read(std::string_view entry)
{
    auto opened = KORVEL_TRY(open(entry));
    auto value = backend_->read(opened);
    if (!value) return std::unexpected(from_failure(kReadStep, value.error()));
    return std::move(*value);
}

lib::Result<void> CredentialVault::save(std::string_view entry, std::string_view value)
{
    auto opened = KORVEL_TRY(open(entry));
    if (utf16_bytes(value) > kSecretUtf16Limit)
        return std::unexpected(vault_error(kSaveStep, too_long("password encoded as UTF-16", kSecretUtf16Limit)));
    auto written = backend_->write(opened, value);
    if (!written) return std::unexpected(from_failure(kSaveStep, written.error()));
    return {};
}

lib::Result<bool> CredentialVault::compare_and_set(
    std::string_view entry, const std::optional<std::string>& expected, const std::optional<std::string>& replacement)
{
    std::lock_guard guard(lock_);
    if (poisoned_) return lib::fail(lib::ErrorKind::secretStore, "Credential vault lock was poisoned");
    // Declared after the guard and so destroyed before it: the flag is written while the lock is
    // still held.
    PoisonOnUnwind poison(poisoned_);
    auto opened = KORVEL_TRY(open(entry));
    auto current = backend_->read(opened);
    if (!current) return std::unexpected(from_failure(kReadStep, current.error()));
    // Absent and empty text differ here. With nothing stored and nothing expected the swap goes
    // on, which makes it a create-if-absent.
    if (*current != expected) return false;
    if (replacement) {
        // save takes no lock, so calling it under this one cannot deadlock. Its size check comes
        // after the comparison, so an overlong replacement on a mismatch answers false, not an
        // error.
        KORVEL_TRY(save(entry, *replacement));
    } else {
        auto removed = backend_->remove(opened);
        if (!removed) return std::unexpected(from_failure(kClearStep, removed.error()));
    }
    return true;
}

} // namespace auth
