#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace lib {

// Declaration order is part of the contract: the page compares the names.
enum class ErrorKind {
    notConfigured,
    timeout,
    http,
    io,
    parse,
    blocked,
    cancelled,
    unauthorized,
    forbidden,
    syncDisabled,
    conflict,
    rateLimited,
    dailyLimitReached,
    notFound,
    secretStore,
    locked,
    revisionConflict,
    quotaExceeded,
    payloadTooLarge,
    providerRateLimited,
    updateRejected,
    voiceDisabled,
};

std::string_view error_kind_name(ErrorKind kind);
std::optional<ErrorKind> error_kind_from_name(std::string_view name);

struct AppError {
    ErrorKind code;
    std::string message;
    // Only the voice session commands fill this in.
    std::optional<nlohmann::ordered_json> evidence;

    static AppError make(ErrorKind code, std::string message) { return {code, std::move(message), std::nullopt}; }
    static AppError io(std::string_view what) { return make(ErrorKind::io, std::string(what)); }
    static AppError parse(std::string_view what) { return make(ErrorKind::parse, std::string(what)); }

    // {"code", "message"}; with evidence {"code", "evidence", "message"}.
    nlohmann::ordered_json to_wire() const;
    bool operator==(const AppError&) const = default;
};

template <class T> using Result = std::expected<T, AppError>;

inline std::unexpected<AppError> fail(ErrorKind code, std::string message)
{
    return std::unexpected(AppError::make(code, std::move(message)));
}

} // namespace lib

namespace lib::detail {
template <class T, class E> T take_value(std::expected<T, E>& result) { return std::move(*result); }
template <class E> void take_value(std::expected<void, E>&) { }
} // namespace lib::detail

// Early return of the error of a std::expected; yields its value otherwise
// (nothing for std::expected<void, E>).
#define KORVEL_TRY(expr)                                                                                               \
    ({                                                                                                                 \
        auto _korvel_try = (expr);                                                                                     \
        if (!_korvel_try) return std::unexpected(std::move(_korvel_try.error()));                                      \
        ::lib::detail::take_value(_korvel_try);                                                                        \
    })
