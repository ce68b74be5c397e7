#pragma once

// How replies of the product service and of the hosted auth service become
// AppErrors, and the time limit of each product-service path.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/exchange.h"
#include "lib/app_error.h"

namespace auth {

inline constexpr std::string_view kSignInToUseAi = "Sign in to use AI";
inline constexpr std::string_view kAccountChanged = "The account changed while this request was in flight";
inline constexpr std::string_view kNoUserId = "The authenticated session has no user id";

// {cancelled, "The account changed while this request was in flight"}.
lib::AppError identity_changed_error();

// The failure's text in a reply body: "error"."message", else "msg", else
// "message" (the first that is a string), else "The service rejected the request".
std::string service_error_message(const http::Json& body);

// A product-service reply outside 200-299 becomes the failure of its status;
// inside, the reply passes unchanged.
lib::Result<http::JsonReply> check_service_response(http::JsonReply reply);

// The failure of an auth-service reply outside 200-299.
lib::AppError check_auth_response(std::uint16_t status, const http::Json& body);

// A write (any method but GET, HEAD and OPTIONS) that timed out or was
// cancelled may still have reached the service: its message says so, its code stays.
lib::AppError describe_unconfirmed_write(std::string_view method, std::string_view path, lib::AppError error);

// The time limit of a product-service path, by exact comparison of the whole path.
std::chrono::seconds timeout_for_path(std::string_view path);

} // namespace auth
