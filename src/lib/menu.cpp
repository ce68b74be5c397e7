/*
 * Builds the native menu as plain data and acts on the ids chosen from it. build_menu gives the
 * program's own items their ids, and on_menu_event later compares those ids as text, so the two
 * must be changed together; an id that matches no test there is ignored. Document, settings and
 * notices ids are emitted as an event, the quit id asks the windows to close, and the two Help ids
 * are mapped to keys of the embedded links and opened. Nothing is kept between calls.
 */
#include "lib/menu.h"

#include <nlohmann/json.hpp>

#include "lib/context.h"
#include "lib/deployment.h"

namespace lib {

namespace {
MenuEntry item(std::string id, std::string label, std::string accelerator = {})
{
    return {MenuEntry::Kind::item, std::move(id), std::move(label), std::move(accelerator), Predefined::none};
}
MenuEntry separator() { return {MenuEntry::Kind::separator, {}, {}, {}, Predefined::none}; }
MenuEntry predefined(Predefined which) { return {MenuEntry::Kind::predefined, {}, {}, {}, which}; }
} // namespace

MenuModel build_menu()
{
    MenuModel model;
    model.about
        = {std::string(kProductName), std::string(kVersion), {std::string(kPublisher)}, std::string(kCopyright)};
    model.menus.push_back({"&File", "",
        {
            item("document-new", "New", "CmdOrCtrl+N"),
            item("document-open", "Open…", "CmdOrCtrl+O"),
            item("document-save", "Save", "CmdOrCtrl+S"),
            item("document-copy", "Save a copy…", "CmdOrCtrl+Shift+S"),
            item("document-recent", "Open Recent…", "CmdOrCtrl+Shift+O"),
            separator(),
            item("app-settings", "Settings…", "CmdOrCtrl+,"),
            separator(),
            predefined(Predefined::close_window),
            item("korvel:quit", "&Exit"),
        }});
    model.menus.push_back({"&Edit", "",
        {
            predefined(Predefined::undo),
            predefined(Predefined::redo),
            separator(),
            predefined(Predefined::cut),
            predefined(Predefined::copy),
            predefined(Predefined::paste),
            predefined(Predefined::select_all),
        }});
    model.menus.push_back({"&Window", "window",
        {
            predefined(Predefined::minimize),
            predefined(Predefined::maximize),
            predefined(Predefined::close_window),
        }});
    model.menus.push_back({"&Help", "help",
        {
            item("korvel:help-feedback-board", "Feedback and &Voting"),
            item("korvel:help-roadmap", "&Roadmap"),
            separator(),
            item("app-third-party-notices", "Third-Party &Notices"),
            separator(),
            predefined(Predefined::about),
        }});
    return model;
}

std::optional<std::string> help_link(std::string_view links_text, std::string_view key)
{
    // The false turns exceptions off: malformed text gives a discarded value, caught by the next
    // line, where it would otherwise throw.
    auto links = nlohmann::json::parse(links_text, nullptr, false);
    if (links.is_discarded() || !links.is_object()) return std::nullopt;
    auto found = links.find(std::string(key));
    if (found == links.end() || !found->is_string()) return std::nullopt;
    auto url = found->get<std::string>();
    // Only these two schemes pass, and case counts: a value that starts with HTTPS in capitals
    // gives nothing, as does any other scheme.
    if (!url.starts_with("https://") && !url.starts_with("http://")) return std::nullopt;
    return url;
}

void close_all_windows(AppHandle& app)
{
    auto labels = app.window_labels();
    if (labels.empty()) {
        app.exit(0);
        return;
    }
    // On this path the windows are only asked to close; app.exit is not called here.
    for (const auto& label : labels)
        app.request_close(label);
}

void on_menu_event(AppHandle& app, std::string_view id)
{
    // The prefix is 9 characters long; a new document item needs no change here as long as its id
    // begins with it.
    if ((id.size() >= 9 && id.starts_with("document-")) || id == "app-settings" || id == "app-third-party-notices") {
        // dump() makes the payload a JSON string, so the id document-new is sent with quotes
        // around it.
        app.emit(kDocumentMenuEvent, nlohmann::json(std::string(id)).dump());
        return;
    }
    if (id == "korvel:quit") {
        close_all_windows(app);
        return;
    }
    std::string_view key;
    if (id == "korvel:help-feedback-board")
        key = "feedback_url";
    else if (id == "korvel:help-roadmap")
        key = "roadmap_url";
    else
        return;
    // Parsed afresh at every click; every failure is silent.
    if (auto url = help_link(embedded_help_links_text(), key)) app.open_url(*url);
}

} // namespace lib
