/*
 * Converts the pending receipt to and from JSON and keeps it in a single file. Both the page's
 * argument and the file's content go through receipt_from_json, so the two are held to the same
 * rules. save writes the receipt it is given without running that check. One mutex covers load and
 * save, so calls on the same object do not overlap.
 */
#include "voice/pending_receipt.h"

#include <algorithm>
#include <array>
#include <regex>
#include <system_error>

#include "files/files.h"

namespace voice {

namespace {

// Matched by exact spelling; an unlisted code rejects the whole receipt, not just its refusal.
constexpr std::array<std::string_view, 8> kRefusalCodes {"unauthorized", "forbidden", "rateLimited",
    "dailyLimitReached", "quotaExceeded", "payloadTooLarge", "blocked", "voiceDisabled"};

bool is_session_id(const std::string& text)
{
    // Only the hyphenated form: the page's receipt takes no other.
    static const std::regex pattern("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
    return std::regex_match(text, pattern);
}

// Missing, non-string and empty all come back as nullopt, so the caller needs one test for the
// three.
std::optional<std::string> non_empty_text(const lib::Json& object, const char* key)
{
    auto found = object.find(key);
    if (found == object.end() || !found->is_string() || found->get_ref<const std::string&>().empty())
        return std::nullopt;
    return found->get<std::string>();
}

} // namespace

std::expected<PendingReceipt, std::string> receipt_from_json(const lib::Json& value)
{
    if (!value.is_object()) return std::unexpected("expected a map, found " + lib::decode::describe(value));
    auto id = value.find("sessionId");
    if (id == value.end() || !id->is_string() || !is_session_id(id->get<std::string>()))
        return std::unexpected("sessionId is not a session id");
    PendingReceipt receipt {id->get<std::string>(), std::nullopt};
    auto refusal = value.find("refusal");
    // A missing refusal and a null one mean the same; receipt_to_json writes the null form.
    if (refusal == value.end() || refusal->is_null()) return receipt;
    if (!refusal->is_object()) return std::unexpected("refusal is not a map");
    auto code = non_empty_text(*refusal, "refusal");
    auto user = non_empty_text(*refusal, "user");
    auto backend = non_empty_text(*refusal, "backend");
    if (!code || std::find(kRefusalCodes.begin(), kRefusalCodes.end(), *code) == kRefusalCodes.end())
        return std::unexpected("refusal is not a refusal code");
    if (!user || !backend) return std::unexpected("refusal needs its user and backend");
    receipt.refusal = PendingRefusal {*code, *user, *backend};
    return receipt;
}

lib::Json receipt_to_json(const PendingReceipt& receipt)
{
    lib::Json refusal = nullptr;
    if (receipt.refusal)
        refusal = {{"refusal", receipt.refusal->refusal}, {"user", receipt.refusal->user},
            {"backend", receipt.refusal->backend}};
    return {{"sessionId", receipt.session_id}, {"refusal", std::move(refusal)}};
}

PendingReceiptFile::PendingReceiptFile(std::filesystem::path path)
    : path_(std::move(path))
{ }

lib::Result<std::optional<PendingReceipt>> PendingReceiptFile::load() const
{
    std::lock_guard lock(mutex_);
    auto text = files::read_whole_file(path_);
    if (!text) {
        // No file is the normal state when nothing is pending. Other errors are reported, so an
        // unreadable receipt is not mistaken for none.
        if (text.error() == std::errc::no_such_file_or_directory) return std::optional<PendingReceipt>();
        return lib::fail(lib::ErrorKind::io, "Could not read the pending voice session: " + text.error().message());
    }
    // With exceptions off, broken JSON yields a discarded value, which is not an object;
    // receipt_from_json rejects it and load answers none.
    const auto value = lib::Json::parse(*text, nullptr, false);
    auto receipt = receipt_from_json(value);
    if (!receipt) return std::optional<PendingReceipt>();
    return std::optional<PendingReceipt>(std::move(*receipt));
}

lib::Result<void> PendingReceiptFile::save(const std::optional<PendingReceipt>& receipt)
{
    std::lock_guard lock(mutex_);
    if (!receipt) {
        std::error_code error;
        // Removing a file that does not exist sets no error, so clearing twice succeeds.
        std::filesystem::remove(path_, error);
        if (error)
            return lib::fail(lib::ErrorKind::io, "Could not remove the pending voice session: " + error.message());
        return {};
    }
    return files::atomic_write(path_, receipt_to_json(*receipt).dump(), files::Audience::private_store);
}

} // namespace voice
