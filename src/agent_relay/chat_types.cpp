// The records an agent turn travels in. The page's messages are read strictly
// (a bad one refuses the whole call before anything is sent); the tool calls
// of a service reply leniently (a bad one drops them all).
#include <array>

#include "agent_relay/agent_relay.h"

namespace web {

namespace {

// Turns JSON into chat messages and tool calls, and records back into JSON. Reading goes from the
// list to the record to the member: read_messages and read_tool_calls walk an array, members_of
// finds a record's slots, and text_of or optional_text_of checks what a slot holds. The first
// error stops the reading and travels up as text in the expected result. The tool call code is
// templated because it serves both lib::Json and Json. No state is kept between calls.
template <class J> using Read = std::expected<J, std::string>;

template <class J> std::string kind_of(const J& value)
{
    if (value.is_null()) return "null";
    if (value.is_boolean()) return "boolean";
    // Integers must be tested before numbers in general, since is_number holds for them too: 3 is
    // reported as an integer, 3.5 as a floating point.
    if (value.is_number_integer()) return "integer";
    if (value.is_number()) return "floating point";
    if (value.is_string()) return "string";
    if (value.is_array()) return "sequence";
    return "map";
}

template <class J> std::string wrong_type(const J& value, std::string_view expected)
{
    return "invalid type: " + kind_of(value) + ", expected " + std::string(expected);
}

// A record's members by declaration order, from an object or an array;
// members it does not know are skipped. Absent slots are null pointers.
template <class J, std::size_t N>
Read<std::array<const J*, N>> members_of(
    const J& value, const std::array<std::string_view, N>& names, std::size_t required, std::string_view what)
{
    // The pointers lead into value, so it must outlive their use.
    std::array<const J*, N> out {};
    if (value.is_array()) {
        // In an array the position decides the member: ["user", "hi"] read as a message fills role
        // and content and leaves the last two slots null. More than N elements are refused, unlike
        // unknown members of an object.
        if (value.size() < required || value.size() > N)
            return std::unexpected(
                "invalid length " + std::to_string(value.size()) + ", expected " + std::string(what));
        for (std::size_t i = 0; i < value.size(); ++i)
            out[i] = &value[i];
        return out;
    }
    if (!value.is_object()) return std::unexpected(wrong_type(value, what));
    for (std::size_t i = 0; i < N; ++i)
        if (auto found = value.find(std::string(names[i])); found != value.end()) out[i] = &*found;
    // Only the first `required` names are checked, so mandatory members must come first for the
    // count to work. A member present as null passes here and is refused later by text_of.
    for (std::size_t i = 0; i < required; ++i)
        if (!out[i]) return std::unexpected("missing field `" + std::string(names[i]) + "`");
    return out;
}

// The pointer itself must not be null; callers make sure the slot is filled first.
template <class J> Read<std::string> text_of(const J* value)
{
    if (!value->is_string()) return std::unexpected(wrong_type(*value, "a string"));
    return value->template get<std::string>();
}

// Absent and null are none.
template <class J> Read<std::optional<std::string>> optional_text_of(const J* value)
{
    if (!value || value->is_null()) return std::optional<std::string>();
    auto text = KORVEL_TRY(text_of(value));
    return std::optional<std::string>(std::move(text));
}

template <class J> Read<ToolCall> read_tool_call(const J& value)
{
    constexpr std::array<std::string_view, 3> names = {"id", "type", "function"};
    // id and function are mandatory but type stands between them, so no leading count fits. Zero
    // is passed and both slots are checked by hand; an array of two elements therefore ends in the
    // missing `function` error.
    auto m = KORVEL_TRY(members_of(value, names, 0, "struct ToolCall"));
    if (!m[0]) return std::unexpected(std::string("missing field `id`"));
    if (!m[2]) return std::unexpected(std::string("missing field `function`"));
    ToolCall call;
    call.id = KORVEL_TRY(text_of(m[0]));
    // An absent or null type keeps the value a new ToolCall starts with.
    if (auto type = KORVEL_TRY(optional_text_of(m[1]))) call.type = std::move(*type);
    constexpr std::array<std::string_view, 2> fn_names = {"name", "arguments"};
    auto f = KORVEL_TRY(members_of(*m[2], fn_names, 2, "struct ToolCallFunction"));
    call.function.name = KORVEL_TRY(text_of(f[0]));
    call.function.arguments = KORVEL_TRY(text_of(f[1]));
    return call;
}

template <class J> Read<std::vector<ToolCall>> read_tool_call_list(const J& value)
{
    if (!value.is_array()) return std::unexpected(wrong_type(value, "a sequence"));
    std::vector<ToolCall> calls;
    for (const auto& item : value)
        calls.push_back(KORVEL_TRY(read_tool_call(item)));
    return calls;
}

Read<ChatMessage> read_message(const lib::Json& value)
{
    constexpr std::array<std::string_view, 4> names = {"role", "content", "tool_calls", "tool_call_id"};
    auto m = KORVEL_TRY(members_of(value, names, 1, "struct ChatMessage"));
    ChatMessage message;
    message.role = KORVEL_TRY(text_of(m[0]));
    message.content = KORVEL_TRY(optional_text_of(m[1]));
    // Null counts as absent, but an empty array gives a present, empty list, which to_json writes
    // out again as an empty array.
    if (m[2] && !m[2]->is_null()) message.tool_calls = KORVEL_TRY(read_tool_call_list(*m[2]));
    message.tool_call_id = KORVEL_TRY(optional_text_of(m[3]));
    return message;
}

// Members in the order the records declare them.
template <class J> J tool_call_json(const ToolCall& call)
{
    J function = J::object();
    function["name"] = call.function.name;
    function["arguments"] = call.function.arguments;
    J out = J::object();
    out["id"] = call.id;
    out["type"] = call.type;
    out["function"] = std::move(function);
    return out;
}

template <class J> J receipt_json(const GenerationReceipt& receipt)
{
    J out = J::object();
    out["id"] = receipt.id;
    out["receipt"] = receipt.receipt;
    out["receiptExpiresAt"] = receipt.receipt_expires_at;
    // The key is written even without a model, as null.
    out["model"] = receipt.model ? J(*receipt.model) : J(nullptr);
    return out;
}

} // namespace

std::expected<std::vector<ChatMessage>, std::string> read_messages(const lib::Json& value)
{
    if (!value.is_array()) return std::unexpected(wrong_type(value, "a sequence"));
    std::vector<ChatMessage> messages;
    for (const auto& item : value)
        messages.push_back(KORVEL_TRY(read_message(item)));
    return messages;
}

// One malformed call discards the whole list along with its error text. An empty array is no
// failure: it gives an empty list, not nullopt.
std::optional<std::vector<ToolCall>> read_tool_calls(const Json& value)
{
    auto calls = read_tool_call_list(value);
    if (!calls) return std::nullopt;
    return std::move(*calls);
}

Json to_json(const ToolCall& call) { return tool_call_json<Json>(call); }

Json to_json(const ChatMessage& message)
{
    // The double braces make an object with one pair, not an array. Optional members without a
    // value are left out below, whereas the ChatReply overload writes null for content and
    // generation.
    Json out = {{"role", message.role}};
    if (message.content) out["content"] = *message.content;
    if (message.tool_calls) {
        Json calls = Json::array();
        for (const auto& call : *message.tool_calls)
            calls.push_back(to_json(call));
        out["tool_calls"] = std::move(calls);
    }
    if (message.tool_call_id) out["tool_call_id"] = *message.tool_call_id;
    return out;
}

lib::Json to_json(const ChatReply& reply)
{
    lib::Json out = lib::Json::object();
    out["content"] = reply.content ? lib::Json(*reply.content) : lib::Json(nullptr);
    lib::Json calls = lib::Json::array();
    for (const auto& call : reply.tool_calls)
        calls.push_back(tool_call_json<lib::Json>(call));
    out["tool_calls"] = std::move(calls);
    out["tools_unsupported"] = reply.tools_unsupported;
    out["generation"] = reply.generation ? receipt_json<lib::Json>(*reply.generation) : lib::Json(nullptr);
    return out;
}

} // namespace web
