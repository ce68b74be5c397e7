/*
 * Parses JSON text into a value under stricter rules than the library's own parser: limited
 * nesting, and no repeated member names in the outer objects. The library's SAX parser reports
 * events to StrictBuilder, which keeps a stack of open containers and attaches each finished value
 * to the one around it. A handler that returns false stops the parse, and `failure` then carries
 * the reason to read_json_text.
 */
#include <set>

#include "recovery/recovery.h"

namespace recovery {

namespace {
using Json = nlohmann::json;

// Builds the value while counting nesting and watching for repeated members.
class StrictBuilder final : public nlohmann::json_sax<Json> {
public:
    StrictBuilder(std::size_t max_depth, std::size_t unique_to_depth)
        : max_depth_(max_depth)
        , unique_to_depth_(unique_to_depth)
    { }

    Json result;
    std::string failure;

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool value) override { return put(Json(value)); }
    bool number_integer(number_integer_t value) override { return put(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return put(Json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return put(Json(value)); }
    bool string(string_t& value) override { return put(Json(std::move(value))); }
    bool binary(binary_t&) override { return refuse("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(Json::object()); }
    bool key(string_t& name) override
    {
        Frame& frame = stack_.back();
        // The size is 1 inside the outermost object. With a limit of 1, {"id":1,"id":2} is
        // refused, while {"file":{"a":1,"a":2}} keeps a = 2. Names below the limit are not
        // collected at all, because the size test comes first.
        if (stack_.size() <= unique_to_depth_ && !frame.names.insert(name).second)
            return refuse("duplicate field `" + name + "`");
        frame.key = std::move(name);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) override
    {
        // Keeps a reason that was recorded earlier instead of overwriting it.
        if (failure.empty()) failure = std::string(error.what()) + " at byte " + std::to_string(position);
        return false;
    }

private:
    struct Frame {
        Json value;
        std::string key;
        std::set<std::string> names;
    };

    bool refuse(std::string why)
    {
        failure = std::move(why);
        return false;
    }

    bool put(Json value)
    {
        // No open container means that this is the outermost value, hence the result.
        if (stack_.empty()) {
            result = std::move(value);
            return true;
        }
        Frame& frame = stack_.back();
        if (frame.value.is_object())
            frame.value[frame.key] = std::move(value); // a repeated member deeper down: the later one counts
        else
            frame.value.push_back(std::move(value));
        return true;
    }

    bool open(Json container)
    {
        // Tested before the push, so exactly max_depth_ containers can be open at once: with 2,
        // [[1]] passes and the third bracket of [[[ is refused.
        if (stack_.size() >= max_depth_) return refuse("recursion limit exceeded");
        stack_.push_back({std::move(container), {}, {}});
        return true;
    }

    bool close()
    {
        // The value has to leave the stack before put runs, because put attaches it to whatever is
        // on top, which must by then be the parent.
        Json value = std::move(stack_.back().value);
        stack_.pop_back();
        return put(std::move(value));
    }

    std::size_t max_depth_;
    std::size_t unique_to_depth_;
    std::vector<Frame> stack_;
};
} // namespace

std::expected<Json, std::string> read_json_text(
    std::string_view text, std::size_t max_depth, std::size_t unique_members_to_depth)
{
    // The JSON library would skip a byte-order mark; the reading rules do not.
    if (text.starts_with("\xef\xbb\xbf")) return std::unexpected(std::string("expected value at line 1 column 1"));
    StrictBuilder builder(max_depth, unique_members_to_depth);
    // The final `true` asks for the whole text to be consumed, so anything but white space after
    // the value fails the parse.
    bool parsed = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
    if (!parsed) return std::unexpected(builder.failure.empty() ? std::string("invalid JSON") : builder.failure);
    return std::move(builder.result);
}

} // namespace recovery
