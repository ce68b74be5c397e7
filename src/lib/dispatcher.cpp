/*
 * Carries a command call to its body and the answer back. invoke_handler finds the command in the
 * table and runs it at once or as a task, depending on its kind; run builds the arguments, calls
 * the body and responds with JSON text, raw bytes or a rejection. Args finds an argument in the
 * payload by key, the decode functions turn JSON into typed values or error texts, and Args can
 * word a rejection with the command and key. The table and the application must outlive every
 * task, which holds only a pointer and a reference to them.
 */
#include "lib/dispatcher.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lib/answer_text.h"
#include "lib/record_reader.h"

namespace lib {

namespace decode {

// Values are never quoted in these texts: arguments can be passwords and keys.
std::string describe(const Json& value) { return std::string(records::type_name(value.type())); }

namespace {
std::string wrong_type(const Json& value, std::string_view expected)
{
    return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

// An integral JSON number (also 3.0) as an unsigned value, if it is one.
std::optional<std::uint64_t> unsigned_value(const Json& value)
{
    // Tested first because values above the signed 64-bit maximum fit only the unsigned form.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v >= 0) return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}
} // namespace

std::expected<std::string, std::string> text(const Json& value)
{
    if (!value.is_string()) return std::unexpected(wrong_type(value, "a string"));
    return value.get<std::string>();
}

std::expected<bool, std::string> boolean(const Json& value)
{
    if (!value.is_boolean()) return std::unexpected(wrong_type(value, "a boolean"));
    return value.get<bool>();
}

std::expected<std::uint64_t, std::string> u64(const Json& value)
{
    // is_number_integer is also true for unsigned values, so these are excluded before the signed
    // read: 18446744073709551615 read as int64 would come out as -1 and be refused as negative.
    if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0)
        return std::unexpected(std::string("invalid value: negative integer, expected u64"));
    if (auto v = unsigned_value(value)) return *v;
    return std::unexpected(wrong_type(value, "u64"));
}

std::expected<std::uint32_t, std::string> u32(const Json& value)
{
    if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0)
        return std::unexpected(std::string("invalid value: negative integer, expected u32"));
    auto v = unsigned_value(value);
    if (!v) return std::unexpected(wrong_type(value, "u32"));
    // 4294967295 passes and 4294967296 is refused; the cast below would turn the latter into 0.
    if (*v > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(std::string("invalid value: integer out of range, expected u32"));
    return static_cast<std::uint32_t>(*v);
}

std::expected<double, std::string> number(const Json& value)
{
    if (!value.is_number()) return std::unexpected(wrong_type(value, "f64"));
    return value.get<double>();
}

std::expected<std::vector<std::string>, std::string> text_list(const Json& value)
{
    if (!value.is_array()) return std::unexpected(wrong_type(value, "a sequence"));
    std::vector<std::string> out;
    out.reserve(value.size());
    // The first item of another type fails the whole list, and the error gives that item's type
    // but not its position.
    for (const auto& item : value) {
        if (!item.is_string()) return std::unexpected(wrong_type(item, "a string"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> text_map(const Json& value)
{
    if (!value.is_object()) return std::unexpected(wrong_type(value, "a map"));
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [key, item] : value.items()) {
        if (!item.is_string()) return std::unexpected(wrong_type(item, "a string"));
        out.emplace_back(key, item.get<std::string>());
    }
    return out;
}

std::expected<Json, std::string> any(const Json& value) { return value; }

std::expected<std::vector<Json>, std::string> list(const Json& value)
{
    if (!value.is_array()) return std::unexpected(wrong_type(value, "a sequence"));
    return std::vector<Json>(value.begin(), value.end());
}

// A channel arrives as an object such as {"__korvelChannel": 7}, which yields 7. A missing marker
// or a negative id gets the same error as a value that is no object at all.
std::expected<std::uint64_t, std::string> channel_id(const Json& value)
{
    if (value.is_object()) {
        auto found = value.find("__korvelChannel");
        if (found != value.end())
            if (auto id = unsigned_value(*found)) return *id;
    }
    return std::unexpected(wrong_type(value, "a channel"));
}

std::expected<std::string, std::string> one_of(const Json& value, std::initializer_list<std::string_view> words)
{
    if (!value.is_string()) return std::unexpected(wrong_type(value, "a string"));
    auto word = value.get<std::string>();
    if (std::find(words.begin(), words.end(), word) != words.end()) return word;
    std::string expected;
    std::size_t i = 0;
    for (auto w : words) {
        // For the words a, b and c, i = 1 adds a comma and i = 2, the last, adds " or ", which
        // gives "one of `a`, `b` or `c`".
        if (i > 0) expected += (i + 1 == words.size()) ? " or " : ", ";
        expected += "`" + std::string(w) + "`";
        ++i;
    }
    return std::unexpected("unknown variant, expected " + (words.size() == 1 ? "" : std::string("one of ")) + expected);
}

} // namespace decode

// Three outcomes: a rejection when the payload cannot hold named arguments, a null pointer when
// the key is absent, and otherwise a pointer into the payload, valid only as long as the payload
// is. A JSON null counts as present.
Decoded<const Json*> Args::lookup(std::string_view key) const
{
    if (!payload_)
        return std::unexpected(Rejection::text("invalid args `" + std::string(key) + "` for command `"
            + std::string(command_) + "`: command " + std::string(command_) + " expected a value for key "
            + std::string(key) + " but the IPC call used a bytes payload"));
    // Only an object names arguments: any other value would read as "every
    // argument missing", which for optional ones changes what a command does.
    if (!payload_->is_object())
        return std::unexpected(invalid(key, "invalid type: " + decode::describe(*payload_) + ", expected a map"));
    auto found = payload_->find(std::string(key));
    if (found == payload_->end()) return static_cast<const Json*>(nullptr);
    return &*found;
}

Rejection Args::missing(std::string_view key) const
{
    std::string k(key), c(command_);
    return Rejection::text(
        "invalid args `" + k + "` for command `" + c + "`: command " + c + " missing required key " + k);
}

Rejection Args::invalid(std::string_view key, std::string_view reason) const
{
    return Rejection::text(
        "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + std::string(reason));
}

Decoded<ProgressChannel> Args::channel(std::string_view key) const
{
    auto id = KORVEL_TRY(required<std::uint64_t>(key, decode::channel_id));
    return ProgressChannel {id, app_};
}

Rejection Invocation::missing_state(std::string_view field) const
{
    return Rejection::text(
        "state `" + std::string(field) + "` is not registered for command `" + std::string(args.command()) + "`");
}

void CommandTable::add(std::string name, CommandKind kind, Body body)
{
    // A second registration under the same name replaces the first. The name must be 8 to 32 bytes
    // long, or invoke_handler never reaches the command.
    commands_.insert_or_assign(std::move(name), Command {kind, std::move(body)});
}

const Command* CommandTable::find(std::string_view name) const
{
    auto found = commands_.find(std::string(name));
    return found == commands_.end() ? nullptr : &found->second;
}

std::vector<std::string> CommandTable::names() const
{
    std::vector<std::string> out;
    for (const auto& [name, _] : commands_)
        out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string plugin_not_found_text(std::string_view plugin) { return "plugin " + std::string(plugin) + " not found"; }

namespace {
// Each return from here follows exactly one response to the call.
void run(const Command& command, AppHandle& app, const Call& call)
{
    Invocation invocation {app, Args(call.name, call.args, &app)};
    CommandResult result = command.body(invocation);
    if (!result) {
        call.respond(std::unexpected(std::move(result.error())));
        return;
    }
    if (result->is_binary()) {
        // The JSON binary type derives from the vector, and the cast to that base lets the bytes
        // be moved out instead of copied.
        std::vector<std::uint8_t> bytes = std::move(static_cast<std::vector<std::uint8_t>&>(result->get_binary()));
        if (call.respond_bytes)
            call.respond_bytes(std::move(bytes));
        else
            call.respond(std::unexpected(Rejection::text("command " + call.name + " answers raw bytes")));
        return;
    }
    std::string text;
    // answer_text throws on ill-formed UTF-8; the call is then answered with a rejection.
    try {
        text = answer_text(*result);
    } catch (const nlohmann::json::exception& error) {
        call.respond(std::unexpected(Rejection::text(std::string("JSON error: ") + error.what())));
        return;
    }
    // Stands outside the try block, so a JSON exception from the callback itself does not lead to
    // a second response.
    call.respond(std::move(text));
}
} // namespace

// False means that no command was started and nothing was sent, so the answer is still the
// caller's to give. For an async command, true says only that it was handed to the task pool.
bool invoke_handler(const CommandTable& table, AppHandle& app, Call call)
{
    // Every name in the table is 8 to 32 bytes long; others are not looked up.
    if (call.name.size() < 8 || call.name.size() > 32) return false;
    const Command* command = table.find(call.name);
    if (!command) return false;
    if (command->kind != CommandKind::async) {
        run(*command, app, call);
        return true;
    }
    // The call moves into the task because its name, arguments and callbacks are needed after this
    // function may have returned.
    app.runtime().tasks.spawn([command, &app, call = std::move(call)]() { run(*command, app, call); });
    return true;
}

} // namespace lib
