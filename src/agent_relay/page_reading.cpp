// The contents request for one page and the reading of its reply; both
// services take the same body and answer in the same shape.
#include "agent_relay/agent_relay.h"

namespace web {

namespace {

// Builds the request for one page's text and turns the reply into a WebPage or an error message.
// parse_page_reply looks at the first status, then at the first result, through helpers that treat
// a missing or wrongly typed member as absent, so an odd reply ends in an error text and not an
// exception. The page text is then cut to kPageTextLimit, the same limit the request asks for.
const Json* first_of(const Json& reply, const char* name)
{
    // The pointer returned leads into reply and is valid only as long as that is.
    if (!reply.is_object()) return nullptr;
    auto list = reply.find(name);
    if (list == reply.end() || !list->is_array() || list->empty()) return nullptr;
    return &(*list)[0];
}

std::optional<std::string> text_of(const Json& object, const char* name)
{
    if (!object.is_object()) return std::nullopt;
    auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

} // namespace

Json page_request_body(const std::string& url)
{
    return Json {{"urls", Json::array({url})}, {"text", {{"maxCharacters", kPageTextLimit}, {"verbosity", "compact"}}},
        {"livecrawlTimeout", 15000}, {"maxAgeHours", 24}};
}

std::pair<std::string, bool> truncate_chars(std::string_view text, std::size_t limit)
{
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // UTF-8 continuation bytes are skipped, so code points are counted and a cut falls only
        // where one begins. With limit 2, "aéb" gives "aé" and true, while "aé" comes back whole
        // with false.
        if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
        if (characters++ == limit) return {std::string(text.substr(0, i)), true};
    }
    return {std::string(text), false};
}

std::expected<WebPage, std::string> parse_page_reply(const std::string& url, const Json& reply)
{
    // An error status is looked at first and wins even if the reply also holds a result.
    if (const Json* status = first_of(reply, "statuses"); status && text_of(*status, "status") == "error") {
        const Json* error = status->is_object() && status->contains("error") ? &(*status)["error"] : nullptr;
        const std::string tag = (error ? text_of(*error, "tag") : std::nullopt).value_or("unknown");
        // The sign is checked before the code is read as unsigned, since a negative one would turn
        // into a huge number; it is left out of the message instead.
        if (error && error->is_object())
            if (auto code = error->find("httpStatusCode"); code != error->end() && code->is_number_integer()
                && (code->is_number_unsigned() || code->get<std::int64_t>() >= 0))
                return std::unexpected("The page could not be retrieved (" + tag + ", HTTP "
                    + std::to_string(code->get<std::uint64_t>()) + ")");
        return std::unexpected("The page could not be retrieved (" + tag + ")");
    }
    if (const Json* result = first_of(reply, "results")) {
        const std::string text = text_of(*result, "text").value_or("");
        // A result without visible text falls through to the general error, so the caller does not
        // get a blank page.
        if (has_visible_text(text)) {
            auto [kept, cut] = truncate_chars(text, kPageTextLimit);
            return WebPage {
                text_of(*result, "url").value_or(url), text_of(*result, "title").value_or(""), std::move(kept), cut};
        }
    }
    return std::unexpected(std::string("The page could not be retrieved"));
}

lib::AppError page_transport_error(const platform::HttpsFailure& failure)
{
    if (failure.kind == platform::HttpsFailure::Kind::timeout)
        return lib::AppError::make(lib::ErrorKind::timeout, "Reading the page timed out");
    return lib::AppError::make(lib::ErrorKind::http, "Could not read the page: " + failure.description);
}

lib::Json to_json(const WebPage& page)
{
    lib::Json out = lib::Json::object();
    out["url"] = page.url;
    out["title"] = page.title;
    out["text"] = page.text;
    out["truncated"] = page.truncated;
    return out;
}

} // namespace web
