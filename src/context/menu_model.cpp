/*
 * Builds the application menu once as plain data, then derives the desktop's variant from it,
 * turns its shortcut strings into GTK accelerators and passes activated item ids to the front end.
 * desktop_menu and gtk_accelerator keep no state of their own and only read the entries they are
 * given.
 */
#include "context/menu_model.hpp"

#include <cctype>

#include "core/event_sink.hpp"

namespace vorn {

const std::vector<Submenu>& app_menu() {
  // Built on the first call and kept for the program's life, so the returned reference stays
  // valid.
  static const std::vector<Submenu> menu = [] {
    auto own = [](std::string id, std::string label, std::string shortcut = {}) {
      return MenuEntry{MenuRole::own, std::move(id), std::move(label), std::move(shortcut)};
    };
    // Standard items carry only a role and a label, with no id or shortcut.
    auto standard = [](MenuRole role, std::string label) { return MenuEntry{role, {}, std::move(label), {}}; };
    const MenuEntry separator{MenuRole::separator, {}, {}, {}};

    std::vector<Submenu> out;
    // Quit is built directly because it is the one standard item here with a shortcut.
    out.push_back({"Vorn",
                   {standard(MenuRole::about, "About Vorn"), separator,
                    own("go:settings", "Settings\u2026", "CmdOrCtrl+,"), separator, standard(MenuRole::hide, "&Hide"),
                    standard(MenuRole::hide_others, "Hide Others"), standard(MenuRole::show_all, "Show All"),
                    separator, MenuEntry{MenuRole::quit, {}, "&Exit", "CmdOrCtrl+Q"}}});
    out.push_back({"File",
                   {own("new-conversation", "New conversation", "CmdOrCtrl+N"),
                    own("search", "Search and commands\u2026", "CmdOrCtrl+K"), separator,
                    standard(MenuRole::close_window, "Close")}});
    out.push_back({"Edit",
                   {standard(MenuRole::undo, "Undo"), standard(MenuRole::redo, "Redo"), separator,
                    standard(MenuRole::cut, "Cu&t"), standard(MenuRole::copy, "&Copy"),
                    standard(MenuRole::paste, "&Paste"), standard(MenuRole::select_all, "Select &All")}});
    // Four groups of five destinations in menu order; each key becomes the id "go:<key>".
    static const std::pair<const char*, const char*> kGo[4][5] = {
        {{"today", "Today"}, {"chat", "Chat"}, {"work", "Work"}, {"library", "Library"}, {"assistant", "Assistant"}},
        {{"commitments", "Commitments"},
         {"running", "Running"},
         {"scheduled", "Scheduled"},
         {"goals", "Goals"},
         {"projects", "Projects"}},
        {{"documents", "Documents"}, {"dashboards", "Dashboards"}, {"files", "Files"}, {"apps", "Apps"}, {"code", "Code"}},
        {{"knows", "What It Knows"},
         {"connections", "Connections"},
         {"businesses", "Businesses"},
         {"routines", "Routines"},
         {"help", "Help"}},
    };
    Submenu go{"Go", {}};
    for (int group = 0; group < 4; ++group) {
      // Separators go between groups, never before the first.
      if (group > 0) go.entries.push_back(separator);
      for (int position = 0; position < 5; ++position) {
        auto [key, label] = kGo[group][position];
        // Only the first group gets number shortcuts: position 0 gives "CmdOrCtrl+1", position 4
        // gives "CmdOrCtrl+5".
        std::string shortcut = group == 0 ? "CmdOrCtrl+" + std::to_string(position + 1) : "";
        go.entries.push_back(own(std::string("go:") + key, label, std::move(shortcut)));
      }
    }
    out.push_back(std::move(go));
    out.push_back({"View", {standard(MenuRole::fullscreen, "Toggle Full Screen")}});
    out.push_back({"Window", {standard(MenuRole::minimize, "&Minimize"), standard(MenuRole::maximize, "Ma&ximize")}});
    return out;
  }();
  return menu;
}

// Traced on "Vorn": About, separator, Settings and separator stay; Hide, Hide Others and Show All
// drop; the next separator is skipped since one precedes it; Quit follows, relabelled "&Quit".
std::vector<Submenu> desktop_menu(const std::vector<Submenu>& menu) {
  std::vector<Submenu> out;
  for (const Submenu& submenu : menu) {
    Submenu shown{submenu.title, {}};
    for (const MenuEntry& entry : submenu.entries) {
      if (entry.role == MenuRole::hide || entry.role == MenuRole::hide_others || entry.role == MenuRole::show_all) continue;
      const bool after_separator = shown.entries.empty() || shown.entries.back().role == MenuRole::separator;
      // A separator is dropped at the start of a submenu or right after another one.
      if (entry.role == MenuRole::separator && after_separator) continue;
      shown.entries.push_back(entry);
      // The desktop names its quit item itself.
      if (entry.role == MenuRole::quit) shown.entries.back().label = "&Quit";
    }
    // A separator left last by the dropped items is removed.
    if (!shown.entries.empty() && shown.entries.back().role == MenuRole::separator) shown.entries.pop_back();
    out.push_back(std::move(shown));
  }
  return out;
}

std::string gtk_accelerator(std::string_view shortcut) {
  static constexpr std::string_view kPrefix = "CmdOrCtrl+";
  // Only "CmdOrCtrl+" plus exactly one character converts; "CmdOrCtrl+F11" or an empty shortcut
  // gives an empty string.
  if (!shortcut.starts_with(kPrefix)) return {};
  std::string_view key = shortcut.substr(kPrefix.size());
  if (key.size() != 1) return {};
  char c = key[0];
  if (c == ',') return "<Control>comma";
  // Letters are lower-cased, so "CmdOrCtrl+N" yields "<Control>n"; digits pass unchanged.
  if (std::isalnum(static_cast<unsigned char>(c)))
    return "<Control>" + std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return {};
}

// The id is sent as a JSON string payload.
void forward_menu_event(EventSink& events, std::string_view id) { events.emit("menu", Json(std::string(id))); }

}  // namespace vorn
