#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/app_error.h"
#include "lib/app_handle.h"

namespace lib {

using Json = nlohmann::ordered_json;

// How a call is refused: an AppError object (JSON text) or one of the plain texts
// of argument decoding, which the page turns into code "http".
struct Rejection {
    std::string payload;
    bool is_object = false;

    static Rejection text(std::string message) { return {std::move(message), false}; }
    static Rejection of(const AppError& error) { return {error.to_wire().dump(), true}; }
    bool operator==(const Rejection&) const = default;
};

// The answer of a call: result JSON text, or the rejection.
using Outcome = std::expected<std::string, Rejection>;

struct Call {
    std::string name;
    // The argument object; nullopt when the call carried raw bytes instead.
    std::optional<Json> args = Json::object();
    std::function<void(Outcome)> respond;
    // Takes a raw binary answer in place of `respond`; without it such an
    // answer is refused, as this caller cannot receive bytes.
    std::function<void(std::vector<std::uint8_t>)> respond_bytes;
};

// A progress channel created by the page and passed as an argument.
struct ProgressChannel {
    std::uint64_t id = 0;
    AppHandle* app = nullptr;
    void send(const Json& message) const
    {
        if (app) app->send_channel(id, message.dump());
    }
};

template <class T> using Decoded = std::expected<T, Rejection>;

// A decoder turns one JSON value into T, or answers the reader's reason text.
template <class T> using Decoder = std::function<std::expected<T, std::string>(const Json&)>;

namespace decode {
std::string describe(const Json& value); // "integer", "string", "map", ...
std::expected<std::string, std::string> text(const Json& value);
std::expected<bool, std::string> boolean(const Json& value);
std::expected<std::uint64_t, std::string> u64(const Json& value);
std::expected<std::uint32_t, std::string> u32(const Json& value);
std::expected<double, std::string> number(const Json& value);
std::expected<std::vector<std::string>, std::string> text_list(const Json& value);
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> text_map(const Json& value);
std::expected<Json, std::string> any(const Json& value);
std::expected<std::vector<Json>, std::string> list(const Json& value);
std::expected<std::uint64_t, std::string> channel_id(const Json& value);
// One of the given words; the reason lists them.
std::expected<std::string, std::string> one_of(const Json& value, std::initializer_list<std::string_view> words);
} // namespace decode

// Decoding of a command's payload, with the framework's refusal texts.
class Args {
public:
    Args(std::string_view command, const std::optional<Json>& payload, AppHandle* app)
        : command_(command)
        , payload_(payload)
        , app_(app)
    { }

    template <class T> Decoded<T> required(std::string_view key, const Decoder<T>& decoder) const
    {
        const Json* value = KORVEL_TRY(lookup(key));
        if (!value) return std::unexpected(missing(key));
        auto decoded = decoder(*value);
        if (!decoded) return std::unexpected(invalid(key, decoded.error()));
        return std::move(*decoded);
    }

    // Missing or null is absent; any other value must decode.
    template <class T> Decoded<std::optional<T>> optional(std::string_view key, const Decoder<T>& decoder) const
    {
        const Json* value = KORVEL_TRY(lookup(key));
        if (!value || value->is_null()) return std::optional<T>();
        auto decoded = decoder(*value);
        if (!decoded) return std::unexpected(invalid(key, decoded.error()));
        return std::optional<T>(std::move(*decoded));
    }

    Decoded<std::string> text(std::string_view key) const { return required<std::string>(key, decode::text); }
    Decoded<std::optional<std::string>> optional_text(std::string_view key) const
    {
        return optional<std::string>(key, decode::text);
    }
    Decoded<bool> boolean(std::string_view key) const { return required<bool>(key, decode::boolean); }
    Decoded<std::uint64_t> u64(std::string_view key) const { return required<std::uint64_t>(key, decode::u64); }
    Decoded<ProgressChannel> channel(std::string_view key) const;

    std::string_view command() const { return command_; }

private:
    Decoded<const Json*> lookup(std::string_view key) const;
    Rejection missing(std::string_view key) const;
    Rejection invalid(std::string_view key, std::string_view reason) const;

    std::string_view command_;
    const std::optional<Json>& payload_;
    AppHandle* app_;
};

struct Invocation {
    AppHandle& app;
    Args args;

    // A state argument, looked up by type; `field` names it in the refusal.
    template <class T> Decoded<std::shared_ptr<T>> state(std::string_view field) const
    {
        auto value = app.state().get<T>();
        if (!value) return std::unexpected(missing_state(field));
        return value;
    }

private:
    Rejection missing_state(std::string_view field) const;
};

using CommandResult = std::expected<Json, Rejection>;
using Body = std::function<CommandResult(Invocation&)>;

enum class CommandKind { sync, inline_body, async };

struct Command {
    CommandKind kind;
    Body body;
};

// The answer of a body that fails with `error`.
inline CommandResult refuse(const AppError& error) { return std::unexpected(Rejection::of(error)); }

// Turns a body's Result<T> into the dispatcher's answer.
template <class T> CommandResult answer(Result<T> result)
{
    if (!result) return refuse(result.error());
    return Json(std::move(*result));
}
inline CommandResult answer(Result<void> result)
{
    if (!result) return refuse(result.error());
    return Json(nullptr);
}
// A raw binary answer: the bytes travel as they are, not as JSON.
inline CommandResult answer_bytes(Result<std::vector<std::uint8_t>> result)
{
    if (!result) return refuse(result.error());
    return Json::binary(std::move(*result));
}

// The command table. Names match exactly: no trimming, no case folding.
class CommandTable {
public:
    void add(std::string name, CommandKind kind, Body body);
    const Command* find(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    std::unordered_map<std::string, Command> commands_;
};

// The dispatcher: false when the name is not a command (the caller then refuses
// it with not_found_text). Sync and inline bodies run on the calling thread,
// async ones on the runtime's task pool; `respond` is called exactly once.
bool invoke_handler(const CommandTable& table, AppHandle& app, Call call);

std::string not_found_text(std::string_view name);
// The answer to a command of a plugin the program did not add.
std::string plugin_not_found_text(std::string_view plugin);

} // namespace lib
