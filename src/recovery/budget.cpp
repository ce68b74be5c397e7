/*
 * Measures how many bytes a JSON value takes as two-space indented text, without building that
 * text. write_value walks the value and charges each piece to a BudgetWriter, which refuses the
 * first piece that no longer fits and so ends the walk early. Before the walk,
 * fits_checkpoint_budget sets a reserve aside for floating-point numbers, so that one which prints
 * short still counts as 25 bytes.
 */
#include <limits>

#include "recovery/recovery.h"

namespace recovery {

namespace {
using Json = nlohmann::json;

// The length of a non-integer number as the written form prints it.
std::uint64_t printed_length(double value) { return Json(value).dump().size(); }

std::uint64_t digits(std::uint64_t value)
{
    std::uint64_t count = 1;
    while (value >= 10) {
        value /= 10;
        ++count;
    }
    return count;
}

std::uint64_t integer_length(const Json& value)
{
    if (value.is_number_unsigned()) return digits(value.get<std::uint64_t>());
    const std::int64_t number = value.get<std::int64_t>();
    if (number >= 0) return digits(static_cast<std::uint64_t>(number));
    // The magnitude of the smallest value does not fit a signed integer.
    return 1 + digits(static_cast<std::uint64_t>(-(number + 1)) + 1);
}

std::uint64_t string_length(std::string_view text)
{
    // Starts at 2 for the quotes. Bytes from 0x80 up count one each, so a UTF-8 character costs
    // its encoded length; the letter a and a line break give 2 + 1 + 2 = 5.
    std::uint64_t length = 2;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
            length += 2;
        else if (c < 0x20)
            length += 6;
        else
            length += 1;
    }
    return length;
}

bool write_value(const Json& value, std::size_t depth, BudgetWriter& writer)
{
    switch (value.type()) {
    case Json::value_t::null:
        return writer.write(4);
    case Json::value_t::boolean:
        return writer.write(value.get<bool>() ? 4 : 5);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return writer.write(integer_length(value));
    case Json::value_t::number_float:
        return writer.write(printed_length(value.get<double>()));
    case Json::value_t::string:
        return writer.write(string_length(value.get_ref<const std::string&>()));
    case Json::value_t::array:
    case Json::value_t::object: {
        if (value.empty()) return writer.write(2);
        const bool object = value.is_object();
        if (!writer.write(1)) return false;
        bool first = true;
        for (auto item = value.begin(); item != value.end(); ++item) {
            // A line break, with a comma before it for later items, then the indentation. {"a":1}
            // at depth 0 costs 1 + 1 + 2 + 3 + 2 + 1 up to the number, then 1 + 0 + 1 to close, 12
            // bytes in all.
            if (!writer.write(first ? 1 : 2) || !writer.write(2 * (depth + 1))) return false;
            first = false;
            if (object && (!writer.write(string_length(item.key())) || !writer.write(2))) return false;
            if (!write_value(*item, depth + 1, writer)) return false;
        }
        return writer.write(1) && writer.write(2 * depth) && writer.write(1);
    }
    default:
        return writer.write(4); // binary and discarded values never come from JSON text
    }
}

void add_reserve(const Json& value, std::uint64_t& reserve)
{
    if (value.is_number_float()) {
        const std::uint64_t length = printed_length(value.get<double>());
        // 1.5 prints as 3 bytes and charges 22 here; the walk counts the 3 again, which makes 25.
        // A number of 25 bytes or more charges nothing.
        const std::uint64_t charge = length < 25 ? 25 - length : 0;
        reserve = charge > std::numeric_limits<std::uint64_t>::max() - reserve
            ? std::numeric_limits<std::uint64_t>::max()
            : reserve + charge;
        return;
    }
    if (value.is_structured())
        for (const auto& item : value)
            add_reserve(item, reserve);
}
} // namespace

bool BudgetWriter::write(std::uint64_t bytes)
{
    // Comparing before subtracting keeps the unsigned remainder from wrapping; a refused write
    // leaves it unchanged.
    if (bytes > remaining_) return false;
    remaining_ -= bytes;
    return true;
}

std::uint64_t float_reserve(const nlohmann::json& file)
{
    std::uint64_t reserve = 0;
    add_reserve(file, reserve);
    return reserve;
}

bool write_json_budgeted(const nlohmann::json& file, BudgetWriter& writer)
{
    return write_value(file, 0, writer) && writer.write(1);
}

bool fits_checkpoint_budget(const nlohmann::json& file)
{
    const std::uint64_t reserve = float_reserve(file);
    // A reserve above the limit would wrap in the subtraction. Budget 0 makes the check fail
    // instead, since even the shortest value costs a byte.
    BudgetWriter writer(reserve > files::kMaxFileBytes ? 0 : files::kMaxFileBytes - reserve);
    return write_json_budgeted(file, writer);
}

} // namespace recovery
