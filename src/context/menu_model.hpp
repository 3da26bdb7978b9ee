#pragma once
// The application menu as data: the shell draws it, tests read it.
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

class EventSink;

enum class MenuRole {
  own,  // emits "menu" with its id
  separator,
  about,
  hide,
  hide_others,
  show_all,
  quit,
  close_window,
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
  fullscreen,
  minimize,
  maximize,
};

struct MenuEntry {
  MenuRole role;
  std::string id;        // own items only
  std::string label;     // "&" marks the mnemonic
  std::string shortcut;  // "CmdOrCtrl+N" form; empty for none
};

struct Submenu {
  std::string title;
  std::vector<MenuEntry> entries;
};

const std::vector<Submenu>& app_menu();

// The menu as this desktop shows it: without Hide, Hide Others and Show All
// (Linux desktops hide no applications), separators tidied where they went,
// and the quit item under the desktop's own name ("Quit").
std::vector<Submenu> desktop_menu(const std::vector<Submenu>& menu);

// "CmdOrCtrl+," -> "<Control>comma"; empty for a shortcut we cannot express.
std::string gtk_accelerator(std::string_view shortcut);

// The menu event hook: the item's id goes to the front end as "menu".
void forward_menu_event(EventSink& events, std::string_view id);

}  // namespace vorn
