/*
 * Parses and validates the table that names the model files, their sizes and their digests.
 * Parsing stops at the first broken rule and returns a text naming it, so a caller gets either a
 * complete table or none. The table built into the program goes through the same parser once and
 * is then shared by reference.
 */
#include "generated/embedded_config.h"
#include "lib/record_reader.h"
#include "privacy_model/privacy_model.h"

namespace privacy_model {

namespace {

// The order counts: entry i of the list must carry name i.
constexpr std::string_view kNames[] = {"model", "tokenizer"};

bool is_digest(std::string_view text)
{
    // Upper-case digits are refused because the digest is later compared as plain text with
    // lower-case output.
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::expected<std::string, std::string> text_member(const lib::records::Value& object, const char* key)
{
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::unexpected(std::string(key) + " must be a text");
    return found->get<std::string>();
}

} // namespace

std::uint64_t ModelPins::total_bytes() const
{
    std::uint64_t sum = 0;
    for (const auto& file : files)
        sum += file.size;
    return sum;
}

std::expected<ModelPins, std::string> parse_pins(std::string_view text)
{
    auto value = lib::records::read_value(text);
    if (!value) return std::unexpected("the pins are not JSON: " + value.error());
    if (!value->is_object()) return std::unexpected(std::string("the pins must be a JSON object"));
    ModelPins pins;
    pins.repository = KORVEL_TRY(text_member(*value, "repository"));
    pins.revision = KORVEL_TRY(text_member(*value, "revision"));
    // Required even in an unpinned table, where only the repository and the digests may be empty.
    if (pins.revision.size() != 40 || pins.revision.find_first_not_of("0123456789abcdef") != std::string::npos)
        return std::unexpected(std::string("revision must be 40 lower-case hex digits"));
    auto files = value->find("files");
    // The exact count is what makes indexing `files` in the loop below valid.
    if (files == value->end() || !files->is_array() || files->size() != std::size(kNames))
        return std::unexpected(std::string("files must list exactly model and tokenizer"));
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        const auto& entry = (*files)[i];
        if (!entry.is_object()) return std::unexpected(std::string("each file must be a JSON object"));
        PinnedModelFile file;
        file.name = KORVEL_TRY(text_member(entry, "name"));
        file.hub_path = KORVEL_TRY(text_member(entry, "hubPath"));
        file.sha256 = KORVEL_TRY(text_member(entry, "sha256"));
        if (file.name != kNames[i])
            return std::unexpected("file " + std::to_string(i) + " must be " + std::string(kNames[i]));
        auto size = entry.find("size");
        // Negative numbers and fractions are not unsigned, so they fail here along with zero and
        // text.
        if (size == entry.end() || !size->is_number_unsigned() || size->get<std::uint64_t>() == 0)
            return std::unexpected(file.name + " needs a positive size");
        file.size = size->get<std::uint64_t>();
        if (file.hub_path.empty()) return std::unexpected(file.name + " needs a hub path");
        // All or nothing: a digest without a repository is refused, and so is a repository without
        // a digest. As both entries face the same repository, one cannot be pinned while the other
        // is not.
        const bool unpinned = pins.repository.empty() && file.sha256.empty();
        if (!unpinned && (pins.repository.empty() || !is_digest(file.sha256)))
            return std::unexpected(file.name + " needs a 64-digit lower-case hex digest and the repository");
        pins.files.push_back(std::move(file));
    }
    return pins;
}

// The static is initialised on the first call, even with several threads calling, and the
// reference stays valid until the program exits.
const ModelPins& shipped_pins()
{
    // Checked by the build as well; a broken table would stop the start here.
    static const ModelPins pins = [] {
        auto parsed = parse_pins(lib::generated::kPrivacyModelJson);
        if (!parsed) std::abort();
        return std::move(*parsed);
    }();
    return pins;
}

} // namespace privacy_model
