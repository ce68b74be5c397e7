#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_handle.h"

namespace lib {

// The native menu as data; the shell turns it into widgets.
enum class Predefined { none, close_window, undo, redo, cut, copy, paste, select_all, minimize, maximize, about };

struct MenuEntry {
    enum class Kind { item, separator, predefined } kind = Kind::item;
    std::string id;
    std::string label;
    std::string accelerator; // "CmdOrCtrl+N"; empty for none
    Predefined predefined = Predefined::none;
};

struct Submenu {
    std::string label;
    std::string role; // "window" and "help" mark the framework's reserved menus
    std::vector<MenuEntry> entries;
};

struct AboutMetadata {
    std::string name;
    std::string version;
    std::vector<std::string> authors;
    std::string copyright;
};

struct MenuModel {
    std::vector<Submenu> menus; // File, Edit, Window, Help
    AboutMetadata about;
};

MenuModel build_menu();

// Handles a chosen item of the program's own; predefined items never come here.
void on_menu_event(AppHandle& app, std::string_view id);

// Asks every window to close; with none open, exits with code 0.
void close_all_windows(AppHandle& app);

// The address under `key` of the embedded Help links, if it may be opened.
std::optional<std::string> help_link(std::string_view links_text, std::string_view key);

inline constexpr std::string_view kDocumentMenuEvent = "korvel:document-menu";

} // namespace lib
