// Envelopes: writing, the typed reading, the page's raw path and the relay's commands.
#include <deque>

#include "crash_reporting/crash_reporting.h"
#include "crash_reporting/state.h"

namespace crash_reporting {

namespace {

// Null counts as absent, as in the other checks here. Callers make sure first that `object` is an
// object.
bool text_or_absent(const Json& object, const char* key)
{
    auto found = object.find(key);
    return found == object.end() || found->is_null() || found->is_string();
}

bool object_or_absent(const Json& object, const char* key)
{
    auto found = object.find(key);
    return found == object.end() || found->is_null() || found->is_object();
}

// A breadcrumb as the protocol types its members.
bool reads_as_breadcrumb(const Json& crumb)
{
    if (!crumb.is_object()) return false;
    if (auto t = crumb.find("timestamp"); t != crumb.end() && !(t->is_number() || t->is_string() || t->is_null()))
        return false;
    for (const char* key : {"type", "category", "level", "message"})
        if (!text_or_absent(crumb, key)) return false;
    return object_or_absent(crumb, "data");
}

bool list_of_objects(const Json& value)
{
    return value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_object(); });
}

// Values given as a list or as {"values": [...]}.
bool values_or_absent(const Json& object, const char* key, bool (*each)(const Json&))
{
    // A member that is present must have one of the two list shapes: an object without a "values"
    // array fails, an empty list passes. `each` is a plain function pointer, so a lambda given for
    // it cannot capture.
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return true;
    const Json* list = nullptr;
    if (found->is_array())
        list = &*found;
    else if (found->is_object() && found->contains("values") && (*found)["values"].is_array())
        list = &(*found)["values"];
    if (!list) return false;
    return std::all_of(list->begin(), list->end(), each);
}

// The known members of an event, each of its protocol type; others are ignored.
bool reads_as_event(const Json& event)
{
    if (!event.is_object()) return false;
    for (const char* key : {"event_id", "level", "platform", "logger", "transaction", "server_name", "release", "dist",
             "environment", "culprit"})
        if (!text_or_absent(event, key)) return false;
    if (auto t = event.find("timestamp"); t != event.end() && !(t->is_number() || t->is_string() || t->is_null()))
        return false;
    // "tags" may also be a list of objects. Looking it up with [] on a const value needs the key
    // to exist, which holds here because object_or_absent fails only for a member that is present.
    for (const char* key :
        {"tags", "user", "request", "contexts", "extra", "debug_meta", "sdk", "stacktrace", "modules"})
        if (!object_or_absent(event, key) && !(std::string_view(key) == "tags" && list_of_objects(event["tags"])))
            return false;
    if (!values_or_absent(event, "breadcrumbs", reads_as_breadcrumb)) return false;
    if (!values_or_absent(event, "exception", [](const Json& v) { return v.is_object(); })) return false;
    if (auto f = event.find("fingerprint"); f != event.end() && !f->is_null()) {
        if (!f->is_array()) return false;
        for (const auto& entry : *f)
            if (!entry.is_string()) return false;
    }
    return true;
}

std::optional<Json> json_object(std::string_view text)
{
    // With exceptions turned off, a syntax error gives a discarded value, which is tested next.
    auto parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

// A missing, negative or non-integer length gives nullopt, and both envelope readers then take the
// payload up to the next newline. So 12 is used as a length, while -1 and 2.5 are ignored rather
// than refused.
std::optional<std::size_t> declared_length(const Json& header)
{
    auto found = header.find("length");
    if (found == header.end() || !found->is_number_integer()) return std::nullopt;
    if (!found->is_number_unsigned() && found->get<std::int64_t>() < 0) return std::nullopt;
    return found->get<std::size_t>();
}

// Builds a new object from three checked members, so whatever else the page put into the image is
// left behind.
std::optional<Json> page_debug_image(const Json& image)
{
    if (!image.is_object()) return std::nullopt;
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto found = image.find(key);
        if (found == image.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    auto type = text("type");
    auto id = text("debug_id");
    auto file = text("code_file");
    // An absent type is refused as well, because an empty optional differs from every text.
    if (type != "sourcemap" || !id || !is_debug_id(*id) || !file || !is_asset_url(*file)) return std::nullopt;
    Json out = Json::object();
    out["type"] = "sourcemap";
    out["code_file"] = *file;
    out["debug_id"] = *id;
    return out;
}

} // namespace

// The length is set from the payload's byte count whatever the item header said, so a payload may
// contain newlines and still be read back whole. An item of type "event" with the payload {}
// becomes a header line with "length":2, then {} and a newline.
std::string serialize_envelope(const Envelope& envelope)
{
    std::string out = envelope.header.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    for (const auto& item : envelope.items) {
        Json header = item.header;
        header["length"] = item.payload.size();
        out += header.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n" + item.payload + "\n";
    }
    return out;
}

// Walks the bytes with `at`, one item per round, and gives up on the whole envelope at the first
// bad item. For a header {} and a 27-byte item header declaring length 2, the items start at 3,
// the payload at 31, and `at` moves to 33 and past the newline to 34, the end.
std::optional<Envelope> parse_envelope(std::string_view bytes)
{
    auto newline = bytes.find('\n');
    auto header = json_object(bytes.substr(0, newline));
    if (!header) return std::nullopt;
    Envelope envelope;
    envelope.header = std::move(*header);
    // A header without a newline is a complete envelope with no items.
    std::size_t at = newline == std::string_view::npos ? bytes.size() : newline + 1;
    while (at < bytes.size()) {
        auto end = bytes.find('\n', at);
        if (end == std::string_view::npos) return std::nullopt;
        auto item_header = json_object(bytes.substr(at, end - at));
        if (!item_header || !item_header->contains("type") || !(*item_header)["type"].is_string()) return std::nullopt;
        at = end + 1;
        std::string_view payload;
        if (auto length = declared_length(*item_header)) {
            // Subtracting instead of adding keeps a huge length from overflowing; `at` is never
            // past the end here, since it follows a newline that was found.
            if (*length > bytes.size() - at) return std::nullopt;
            payload = bytes.substr(at, *length);
            at += *length;
            // A counted payload must end at a newline or at the end of the bytes; anything else
            // means that the length was wrong.
            if (at < bytes.size()) {
                if (bytes[at] != '\n') return std::nullopt;
                ++at;
            }
        } else {
            auto stop = bytes.find('\n', at);
            payload = bytes.substr(at, stop == std::string_view::npos ? std::string_view::npos : stop - at);
            at = stop == std::string_view::npos ? bytes.size() : stop + 1;
        }
        // Payloads of other types are kept as bytes and not looked into. This check also lets the
        // relay parse an event payload again without handling errors.
        if ((*item_header)["type"] == "event") {
            auto event = json_object(payload);
            if (!event || !reads_as_event(*event)) return std::nullopt;
        }
        // serialize_envelope writes the length anew.
        item_header->erase("length");
        envelope.items.push_back({std::move(*item_header), std::string(payload)});
    }
    return envelope;
}

// Stricter than parse_envelope: exactly one item, and it must be an event. The page's envelope
// header has to be readable but is then discarded, and the result is built afresh from the event
// alone. Breadcrumbs and debug images are taken out, filtered, and put back after prepare_event.
std::optional<std::string> rebuild_page_envelope(std::string_view bytes)
{
    if (bytes.empty() || bytes.size() > kRawEnvelopeLimit) return std::nullopt;
    auto newline = bytes.find('\n');
    if (newline == std::string_view::npos || newline + 1 == bytes.size()) return std::nullopt;
    if (!json_object(bytes.substr(0, newline))) return std::nullopt;
    const std::size_t item_start = newline + 1;
    auto item_end = bytes.find('\n', item_start);
    if (item_end == std::string_view::npos) return std::nullopt;
    auto item_header = json_object(bytes.substr(item_start, item_end - item_start));
    if (!item_header || !item_header->contains("type") || (*item_header)["type"] != "event") return std::nullopt;
    const std::size_t payload_start = item_end + 1;
    std::string_view payload;
    std::size_t after = 0;
    if (auto length = declared_length(*item_header)) {
        if (*length > bytes.size() - payload_start) return std::nullopt;
        payload = bytes.substr(payload_start, *length);
        after = payload_start + *length;
    } else {
        auto stop = bytes.find('\n', payload_start);
        payload = bytes.substr(
            payload_start, stop == std::string_view::npos ? std::string_view::npos : stop - payload_start);
        // The closing newline stays in the tail, so one check serves both ways of finding the
        // payload's end.
        after = stop == std::string_view::npos ? bytes.size() : stop;
    }
    auto tail = bytes.substr(after);
    // A second item shows up as a longer tail and drops the envelope.
    if (!(tail.empty() || tail == "\n")) return std::nullopt;
    auto event = json_object(payload);
    if (!event) return std::nullopt;

    // Keeps the last 20 breadcrumbs that qualify: of 25, the first five are popped and the 6th to
    // 25th remain.
    std::deque<Json> crumbs;
    bool had_crumbs = false;
    if (auto found = event->find("breadcrumbs"); found != event->end()) {
        const Json* list = nullptr;
        if (found->is_array())
            list = &*found;
        else if (found->is_object() && found->contains("values") && (*found)["values"].is_array())
            list = &(*found)["values"];
        if (list) {
            for (const auto& crumb : *list) {
                // A malformed breadcrumb is skipped and does not cost the event. For the same
                // reason the member is erased below, before reads_as_event looks at the rest.
                if (!reads_as_breadcrumb(crumb)) continue;
                const auto category
                    = crumb.value("category", Json()).is_string() ? crumb["category"].get<std::string>() : "";
                if (category != "navigation" && category != "error") continue;
                if (crumbs.size() >= kRingLimit) crumbs.pop_front();
                crumbs.push_back(shape_breadcrumb(crumb));
                had_crumbs = true;
            }
        }
        event->erase("breadcrumbs");
    }
    // Looked up after the erase above, because erasing from an ordered_json object moves its
    // members and invalidates iterators.
    auto meta = event->find("debug_meta");
    if (meta == event->end() || !meta->is_object() || !meta->contains("images") || !(*meta)["images"].is_array())
        return std::nullopt;
    Json images = Json::array();
    for (const auto& image : (*meta)["images"])
        if (auto kept = page_debug_image(image)) images.push_back(std::move(*kept));
    // An event without at least one acceptable debug image is dropped.
    if (images.empty()) return std::nullopt;
    event->erase("debug_meta");
    // Runs before prepare_event, so that function gets known members of the expected types.
    if (!reads_as_event(*event)) return std::nullopt;
    (*event)["platform"] = "javascript";
    Json prepared = prepare_event(std::move(*event));
    if (had_crumbs) prepared["breadcrumbs"] = Json {{"values", Json(std::vector<Json>(crumbs.begin(), crumbs.end()))}};
    // The filtered images replace whatever prepare_event may have left under this key.
    prepared["debug_meta"] = Json {{"images", std::move(images)}};
    if (!prepared.contains("event_id")) prepared["event_id"] = detail::new_event_id();
    return event_to_envelope(prepared);
}

// Call it after bind_deployment: a refusal is recorded there, and before that client_bound still
// answers true. Both commands answer null on success, whether or not anything was sent.
std::optional<lib::CommandTable> build_bridge_plugin()
{
    if (!client_bound()) return std::nullopt;
    lib::CommandTable table;
    table.add("plugin:sentry|envelope", lib::CommandKind::async, [](lib::Invocation& call) -> lib::CommandResult {
        auto given = KORVEL_TRY(call.args.required<std::string>(
            "envelope", [](const lib::Json& value) -> std::expected<std::string, std::string> {
                if (value.is_string()) return value.get<std::string>();
                if (!value.is_array())
                    return std::unexpected(
                        "invalid type: " + lib::decode::describe(value) + ", expected a string or bytes");
                std::string bytes;
                bytes.reserve(value.size());
                // Each entry must be an unsigned number up to 255; a negative or fractional one
                // fails the whole argument. The array [123, 125] becomes the text {}.
                for (const auto& b : value) {
                    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
                        return std::unexpected(std::string("invalid value: expected a byte"));
                    bytes.push_back(static_cast<char>(b.get<std::uint64_t>()));
                }
                return bytes;
            }));
        auto typed = parse_envelope(given);
        // Bytes that do not read as a typed envelope go to the transport unchanged, and the page
        // is told of no error.
        if (!typed) {
            send_raw_envelope(std::move(given));
            return lib::Json(nullptr);
        }
        // The first event decides the route. Without one the envelope is passed on whole; with
        // one, that event and the attachments go through capture_event, and items of other types
        // and further events are left out.
        auto first = std::find_if(typed->items.begin(), typed->items.end(),
            [](const EnvelopeItem& item) { return item.header.value("type", lib::Json()) == "event"; });
        if (first == typed->items.end()) {
            send_envelope(std::move(*typed));
            return lib::Json(nullptr);
        }
        Json event = Json::parse(first->payload);
        // Set before capture_event, which adds this thread's own frames to an event of another
        // platform that has no trace.
        event["platform"] = "javascript";
        for (const char* key : {"release", "dist", "environment"})
            event.erase(key);
        // Each level is tested because reads_as_event also lets "request" be null and does not
        // look inside it.
        if (event.contains("request") && event["request"].is_object() && event["request"].contains("headers")
            && event["request"]["headers"].is_object())
            event["request"]["headers"].erase("User-Agent");
        std::vector<EnvelopeItem> attachments;
        for (const auto& item : typed->items)
            if (item.header.value("type", lib::Json()) == "attachment") attachments.push_back(item);
        capture_event(std::move(event), std::move(attachments));
        return lib::Json(nullptr);
    });
    table.add("plugin:sentry|breadcrumb", lib::CommandKind::sync, [](lib::Invocation& call) -> lib::CommandResult {
        auto crumb = KORVEL_TRY(call.args.required<lib::Json>(
            "breadcrumb", [](const lib::Json& value) -> std::expected<lib::Json, std::string> {
                if (!reads_as_breadcrumb(value))
                    return std::unexpected("invalid type: " + lib::decode::describe(value) + ", expected a breadcrumb");
                return value;
            }));
        // A malformed breadcrumb is refused even without an endpoint; a well-formed one is then
        // ignored.
        if (has_endpoint()) prepare_breadcrumb(crumb);
        return lib::Json(nullptr);
    });
    return table;
}

} // namespace crash_reporting
