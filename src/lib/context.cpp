/*
 * Serves the page assets embedded in the program and decides which framework commands a window may
 * call. generate_context checks the asset description, builds an AppContext that indexes the
 * assets by path, and tries /index.html before handing the context out. A request then goes
 * through serve, which looks up the exact path, decompresses the brotli stream and, for HTML,
 * inserts the security policy assembled for that page. The context keeps pointers into the
 * description's arrays and blob, so these must outlive it. The command check works on constant
 * tables alone.
 */
#include "lib/context.h"

#include <algorithm>
#include <array>
#include <brotli/decode.h>

namespace lib {

namespace {

struct ModuleOperations {
    std::string_view module;
    std::initializer_list<std::string_view> operations;
};

// The capability of window "main": nothing outside this list is callable.
const std::array<ModuleOperations, 11> kPermissions = {{
    {"app",
        {"bundle_type", "identifier", "register_listener", "remove_listener", "supports_multiple_windows", "version",
            "framework_version"}},
    {"dialog", {"message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
        {"append", "create_default", "insert", "is_checked", "is_enabled", "items", "popup", "prepend", "remove",
            "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
            "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"sentry", {"breadcrumb", "envelope"}},
    {"tray",
        {"get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
            "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
}};

// Kept apart from kPermissions, which has no "window" row; an entry added here is picked up by
// both the check and the count.
constexpr std::array<std::string_view, 30> kWindowOperations = {
    "activity_name",
    "available_monitors",
    "current_monitor",
    "cursor_position",
    "destroy",
    "get_all_windows",
    "inner_position",
    "inner_size",
    "internal_toggle_maximize",
    "is_always_on_top",
    "is_closable",
    "is_decorated",
    "is_enabled",
    "is_focused",
    "is_fullscreen",
    "is_maximizable",
    "is_maximized",
    "is_minimizable",
    "is_minimized",
    "is_resizable",
    "is_visible",
    "monitor_from_point",
    "outer_position",
    "outer_size",
    "primary_monitor",
    "scale_factor",
    "scene_identifier",
    "set_fullscreen",
    "theme",
    "title",
};

// The head ends inside script-src with no semicolon, so hashes can be appended to that directive;
// the tail opens with the semicolon that closes it.
constexpr std::string_view kReleasePolicyHead = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'";
constexpr std::string_view kReleasePolicyTail = "; style-src 'self' 'unsafe-inline'"
                                                "; img-src 'self' asset: http: https: data: blob:"
                                                "; font-src 'self' data:"
                                                "; connect-src 'self' ipc: http://ipc.localhost https://ipc.localhost"
                                                "; media-src 'self' blob:"
                                                "; worker-src 'self' blob:"
                                                "; frame-src 'none'"
                                                "; object-src 'none'"
                                                "; base-uri 'none'"
                                                "; form-action 'none'";

} // namespace

// Matching is exact and case-sensitive. For "plugin:event|listen" the rest is "event|listen", the
// bar is at 5, and the row "event" is searched for "listen". Only the first bar splits, so
// "plugin:event|listen|x" asks for the operation "listen|x" and is refused.
bool is_permitted_plugin_command(std::string_view window_label, std::string_view command)
{
    if (window_label != "main") return false;
    constexpr std::string_view prefix = "plugin:";
    if (!command.starts_with(prefix)) return false;
    auto rest = command.substr(prefix.size());
    auto bar = rest.find('|');
    if (bar == std::string_view::npos) return false;
    auto module = rest.substr(0, bar);
    auto operation = rest.substr(bar + 1);
    if (module == "window")
        return std::find(kWindowOperations.begin(), kWindowOperations.end(), operation) != kWindowOperations.end();
    for (const auto& entry : kPermissions)
        if (entry.module == module)
            return std::find(entry.operations.begin(), entry.operations.end(), operation) != entry.operations.end();
    return false;
}

// Adds up list lengths: 30 window operations and 67 in the eleven kPermissions rows give 97. A
// name listed twice would count twice.
std::size_t permitted_plugin_command_count()
{
    std::size_t count = kWindowOperations.size();
    for (const auto& entry : kPermissions)
        count += entry.operations.size();
    return count;
}

std::string content_type_for(std::string_view path)
{
    // No extension here is the ending of another, so the order of the rows does not affect the
    // result. The comparison is case-sensitive: "/a.PNG" falls through to
    // application/octet-stream.
    static const std::array<std::pair<std::string_view, std::string_view>, 18> types = {{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".wasm", "application/wasm"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".mp4", "video/mp4"},
        {".aff", "text/plain"},
        {".dic", "text/plain"},
        {".txt", "text/plain"},
        {".onnx", "application/octet-stream"},
    }};
    for (const auto& [ext, type] : types)
        if (path.ends_with(ext)) return std::string(type);
    if (path.ends_with("/LICENSE")) return "text/plain";
    return "application/octet-stream";
}

// The policy goes between double quotes unescaped, so it must contain no double quote itself; CSP
// keywords use single quotes.
std::string with_policy_tag(std::string_view html, std::string_view policy)
{
    std::string tag = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + std::string(policy) + "\">";
    auto head = html.find("<head>");
    // A head tag with attributes does not match "<head>" either, and the policy then goes before
    // the whole text.
    if (head == std::string_view::npos) return tag + std::string(html);
    // 6 is the length of "<head>": in "<html><head><title>" it is found at 6 and the split falls
    // at 12.
    std::string out(html.substr(0, head + 6));
    out += tag;
    out += html.substr(head + 6);
    return out;
}

AppContext::AppContext(const AssetDescription& description, Deployment deployment)
    : description_(description)
    , deployment_(std::move(deployment))
{
    // emplace keeps the first of two assets with the same path. Keys and values point into the
    // description's array, not into this object, so they stay valid when the context is moved or
    // copied.
    for (const auto& asset : description_.assets)
        index_.emplace(asset.path, &asset);
}

std::string AppContext::content_security_policy(std::string_view page) const
{
    std::string policy(kReleasePolicyHead);
    for (auto hash : description_.script_hashes) {
        // Only a space is added, so each hash must already carry the single quotes that CSP
        // requires around it.
        policy += ' ';
        policy += hash;
    }
    for (const auto& entry : description_.inline_hashes)
        if (entry.page == page) {
            policy += ' ';
            policy += entry.hash;
        }
    policy += kReleasePolicyTail;
    return policy;
}

// An unknown path and a stream that cannot be decoded both come back as nullopt.
std::optional<ServedAsset> AppContext::serve(std::string_view path) const
{
    auto found = index_.find(path);
    if (found == index_.end()) return std::nullopt;
    const EmbeddedAsset& asset = *found->second;
    std::string bytes(asset.size, '\0');
    // Goes in as the buffer's capacity and comes out as the number of bytes written; a stream that
    // needs more than asset.size fails. Empty assets skip the decoder and keep 0.
    std::size_t decoded = asset.size;
    if (asset.size > 0
        && BrotliDecoderDecompress(asset.compressed_size, description_.blob + asset.offset, &decoded,
               reinterpret_cast<uint8_t*>(bytes.data()))
            != BROTLI_DECODER_RESULT_SUCCESS)
        return std::nullopt;
    bytes.resize(decoded);
    ServedAsset served {std::move(bytes), content_type_for(path)};
    if (path.ends_with(".html")) served.bytes = with_policy_tag(served.bytes, content_security_policy(path));
    return served;
}

std::expected<AppContext, std::string> generate_context(const AssetDescription& description, Deployment deployment)
{
    if (!description.blob && !description.assets.empty()) return std::unexpected(std::string("asset blob is missing"));
    for (const auto& asset : description.assets)
        if (!asset.path.starts_with("/"))
            return std::unexpected("asset path " + std::string(asset.path) + " is not absolute");
    AppContext context(description, std::move(deployment));
    // This trial decodes the index page alone; damage in another asset shows only when that asset
    // is served.
    if (!context.serve("/index.html")) return std::unexpected(std::string("the embedded page /index.html is missing"));
    return context;
}

} // namespace lib
