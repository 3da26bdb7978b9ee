/*
 * Builds a GTK menu bar from the shared menu model, packs it at the top of the main window's box,
 * and carries out each entry's role when it is chosen. Each item gets a heap ItemAction holding
 * the shell, the window and a copy of the entry; GLib frees it when the item's handler goes.
 * Activation looks up the window's main view each time, so editing commands reach the current view
 * even after a crashed page's view was replaced.
 */
#include "shell/menu.hpp"

#include <string>

#include "context/menu_model.hpp"
#include "core/event_sink.hpp"
#include "shell/shell.hpp"

namespace vorn::shell {
namespace {

struct ItemAction {
  Shell* shell;
  GtkWindow* window;
  MenuEntry entry;
};

// Found by window rather than kept as a pointer, because the main view can be replaced; null when
// the window has none, and then the editing roles do nothing.
WebKitWebView* window_view(Shell& shell, GtkWindow* window) {
  for (auto* view : shell.views_labelled("main"))
    if (shell.view_record(view)->window == window) return view;
  return nullptr;
}

void activate(GtkMenuItem*, gpointer data) {
  auto* action = static_cast<ItemAction*>(data);
  Shell& shell = *action->shell;
  GtkWindow* window = action->window;
  WebKitWebView* view = window_view(shell, window);
  auto edit = [view](const char* command) {
    if (view) webkit_web_view_execute_editing_command(view, command);
  };
  switch (action->entry.role) {
    case MenuRole::own:
      // Own entries go to the page as a menu event by id; without an event sink nothing happens.
      if (shell.app().events) forward_menu_event(*shell.app().events, action->entry.id);
      break;
    case MenuRole::about: {
      GtkWidget* about = gtk_about_dialog_new();
      gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), "Vorn");
      gtk_window_set_transient_for(GTK_WINDOW(about), window);
      // Runs modally in a nested loop and is destroyed once answered.
      gtk_dialog_run(GTK_DIALOG(about));
      gtk_widget_destroy(about);
      break;
    }
    case MenuRole::hide:
    case MenuRole::hide_others:
    case MenuRole::show_all: break;  // not shown on this desktop
    case MenuRole::minimize: gtk_window_iconify(window); break;
    case MenuRole::quit:
    // Both ask the window to close as its close button would, so the window's delete-event handler
    // still decides.
    case MenuRole::close_window: gtk_window_close(window); break;
    case MenuRole::undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case MenuRole::redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case MenuRole::cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case MenuRole::copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case MenuRole::paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case MenuRole::select_all: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case MenuRole::fullscreen: {
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
      // Toggles from the window's current state; before the window is realised there is no
      // GdkWindow, and it goes full screen.
      if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN))
        gtk_window_unfullscreen(window);
      else
        gtk_window_fullscreen(window);
      break;
    }
    case MenuRole::maximize:
      if (gtk_window_is_maximized(window))
        gtk_window_unmaximize(window);
      else
        gtk_window_maximize(window);
      break;
    case MenuRole::separator: break;
  }
}

// "&Quit" -> "_Quit": GTK marks mnemonics with "_" and shows "_" doubled.
std::string mnemonic_label(const std::string& label) {
  std::string out;
  for (char c : label) {
    if (c == '_') out += "__";
    else if (c == '&') out += '_';
    else out += c;
  }
  return out;
}

}  // namespace

bool install_menu(Shell& shell, GtkWindow* window) {
  // Only a window made by Shell::create_main_window carries this box; any other gets no menu and
  // false.
  auto* box = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), "vorn-box"));
  if (!box) return false;
  GtkAccelGroup* accels = gtk_accel_group_new();
  gtk_window_add_accel_group(window, accels);
  GtkWidget* bar = gtk_menu_bar_new();
  for (const Submenu& submenu : desktop_menu(app_menu())) {
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(submenu.title.c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accels);
    for (const MenuEntry& entry : submenu.entries) {
      if (entry.role == MenuRole::separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* item = gtk_menu_item_new_with_mnemonic(mnemonic_label(entry.label).c_str());
      // An entry without a shortcut, or whose accelerator text GTK cannot parse (key stays 0),
      // gets no key.
      if (const std::string accel = gtk_accelerator(entry.shortcut); !accel.empty()) {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(accel.c_str(), &key, &mods);
        if (key != 0) gtk_widget_add_accelerator(item, "activate", accels, key, mods, GTK_ACCEL_VISIBLE);
      }
      // The desktop's usual key for full screen, so the same key also leaves it.
      if (entry.role == MenuRole::fullscreen)
        gtk_widget_add_accelerator(item, "activate", accels, GDK_KEY_F11, GdkModifierType{}, GTK_ACCEL_VISIBLE);
      // Freed by the destroy notify below when the handler is disconnected, which happens with the
      // item.
      auto* action = new ItemAction{&shell, window, entry};
      g_signal_connect_data(item, "activate", G_CALLBACK(activate), action,
                            +[](gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); },
                            GConnectFlags{});
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  // The window holds the group since it was added above, so this reference can go.
  g_object_unref(accels);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_widget_show_all(bar);
  return true;
}

}  // namespace vorn::shell
