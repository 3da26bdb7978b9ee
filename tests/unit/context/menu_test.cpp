/*
 * Checks the application menu model: the menu bar and its entries from app_menu, the ids, labels
 * and shortcuts of the app's own items, the desktop_menu filter, the GTK form of shortcuts, and
 * forwarding a menu id as an event. Entries are compared by index, so entry order is part of what
 * is tested.
 */
#include <gtest/gtest.h>

#include "context/menu_model.hpp"
#include "core/event_sink.hpp"

namespace vorn {
namespace {

struct RecordingSink : EventSink {
  std::vector<std::pair<std::string, Json>> events;
  void emit(std::string_view event, const Json& payload) override { events.emplace_back(event, payload); }
};

// Searches every submenu for an entry with the own role and the given id, or returns nullptr.
// Entries of other roles are skipped even when their id matches.
const MenuEntry* own_item(std::string_view id) {
  for (const auto& submenu : app_menu())
    for (const auto& entry : submenu.entries)
      if (entry.role == MenuRole::own && entry.id == id) return &entry;
  return nullptr;
}

// The Go menu has 23 entries, with separators at 5, 11 and 17, running from go:today to go:help.
// The first menu has 9 entries, opening with the About entry and closing with quit.
TEST(AppMenu, BarAndEntriesInOrder) {
  std::vector<std::string> titles;
  for (const auto& submenu : app_menu()) titles.push_back(submenu.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Vorn", "File", "Edit", "Go", "View", "Window"}));
  const auto& go = app_menu()[3].entries;
  ASSERT_EQ(go.size(), 23u);
  for (std::size_t i : {5u, 11u, 17u}) EXPECT_EQ(go[i].role, MenuRole::separator);
  EXPECT_EQ(go[0].id, "go:today");
  EXPECT_EQ(go[22].id, "go:help");
  const auto& vorn = app_menu()[0].entries;
  ASSERT_EQ(vorn.size(), 9u);
  EXPECT_EQ(vorn[0].label, "About Vorn");
  EXPECT_EQ(vorn[8].role, MenuRole::quit);
}

// Items without a shortcut carry an empty string. The own role appears 23 times across all
// submenus.
TEST(AppMenu, OwnItemsIdsLabelsAndShortcuts) {
  struct Expected {
    const char* id;
    const char* label;
    const char* shortcut;
  };
  for (const auto& e : std::vector<Expected>{{"go:settings", "Settings\u2026", "CmdOrCtrl+,"},
                                            {"new-conversation", "New conversation", "CmdOrCtrl+N"},
                                            {"search", "Search and commands\u2026", "CmdOrCtrl+K"},
                                            {"go:today", "Today", "CmdOrCtrl+1"},
                                            {"go:work", "Work", "CmdOrCtrl+3"},
                                            {"go:assistant", "Assistant", "CmdOrCtrl+5"},
                                            {"go:commitments", "Commitments", ""},
                                            {"go:knows", "What It Knows", ""},
                                            {"go:help", "Help", ""}}) {
    const MenuEntry* item = own_item(e.id);
    ASSERT_NE(item, nullptr) << e.id;
    EXPECT_EQ(item->label, e.label);
    EXPECT_EQ(item->shortcut, e.shortcut);
  }
  int own = 0;
  for (const auto& submenu : app_menu())
    for (const auto& entry : submenu.entries) own += entry.role == MenuRole::own;
  EXPECT_EQ(own, 23);
}

// desktop_menu keeps every submenu. In the first menu it drops the hiding entries and tidies the
// separators, leaving about, one own item and quit. quit keeps a shortcut that renders as
// <Control>q and is labelled &Quit. Other menus keep all their entries.
TEST(AppMenu, TheDesktopMenuLeavesOutHidingAndQuitsWithCtrlQUnderItsOwnName) {
  const std::vector<Submenu> shown = desktop_menu(app_menu());
  ASSERT_EQ(shown.size(), app_menu().size());
  std::vector<MenuRole> roles;
  for (const auto& entry : shown[0].entries) roles.push_back(entry.role);
  EXPECT_EQ(roles, (std::vector<MenuRole>{MenuRole::about, MenuRole::separator, MenuRole::own, MenuRole::separator,
                                          MenuRole::quit}));
  EXPECT_EQ(gtk_accelerator(shown[0].entries.back().shortcut), "<Control>q");
  EXPECT_EQ(shown[0].entries.back().label, "&Quit") << "the desktop's own word, not Windows' Exit";
  EXPECT_EQ(shown[3].entries.size(), app_menu()[3].entries.size()) << "other menus stay whole";

  // Separators left at an end or next to each other go too.
  const std::vector<Submenu> odd{{"Odd",
                                  {{MenuRole::separator, {}, {}, {}},
                                   {MenuRole::hide, {}, "Hide", {}},
                                   {MenuRole::copy, {}, "Copy", {}},
                                   {MenuRole::separator, {}, {}, {}},
                                   {MenuRole::show_all, {}, "Show All", {}},
                                   {MenuRole::separator, {}, {}, {}},
                                   {MenuRole::paste, {}, "Paste", {}},
                                   {MenuRole::separator, {}, {}, {}}}}};
  // Here hide and show_all go. The separators then left at the start, at the end and side by side
  // are removed, leaving copy, one separator and paste.
  roles.clear();
  const std::vector<Submenu> tidied = desktop_menu(odd);
  for (const auto& entry : tidied[0].entries) roles.push_back(entry.role);
  EXPECT_EQ(roles, (std::vector<MenuRole>{MenuRole::copy, MenuRole::separator, MenuRole::paste}));
}

// CmdOrCtrl becomes <Control>, letters are lower-cased, a comma becomes the key name comma, and
// digits stay as they are. An empty shortcut stays empty.
TEST(AppMenu, ShortcutsInGtkForm) {
  EXPECT_EQ(gtk_accelerator("CmdOrCtrl+,"), "<Control>comma");
  EXPECT_EQ(gtk_accelerator("CmdOrCtrl+N"), "<Control>n");
  EXPECT_EQ(gtk_accelerator("CmdOrCtrl+3"), "<Control>3");
  EXPECT_EQ(gtk_accelerator(""), "");
}

// The id is sent as the payload of a menu event in the form of a JSON string, not wrapped in an
// object.
TEST(AppMenu, ForwardsTheIdAsAJsonString) {
  RecordingSink sink;
  forward_menu_event(sink, "go:knows");
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].first, "menu");
  EXPECT_EQ(sink.events[0].second.dump(), "\"go:knows\"");
}

}  // namespace
}  // namespace vorn
