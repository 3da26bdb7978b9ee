/*
 * Pins the app's command table and its ACL permissions to expected values. The first test walks
 * kTable in step with command_table(), checking each name, whether the command is sync ('S') or
 * async ('A'), its parameter keys in order, and that find_command points at that very entry, then
 * counts sync and stateless entries. The permission tests check the generated allow and deny
 * identifiers and which key and caller combinations command_permitted lets through.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "app/command_table.hpp"
#include "context/permissions.hpp"

namespace vorn {
namespace {

// name, kind, parameters in extraction order (after the calling window).
struct Expected {
  const char* name;
  // 'S' for a sync command, 'A' for any other kind, as compared in the loop below.
  char kind;
  // Parameter keys joined by single spaces, empty for none; the eight lists without st are exactly
  // the entries counted below as taking no state.
  const char* params;
};

// Order matters: entry i must match table[i], so a new command goes here at the same position it
// has in the table.
const Expected kTable[] = {
    {"app_state", 'S', "st"},
    {"settings_set_options", 'S', "st useMcp defaultAgent starter"},
    {"settings_set_server", 'A', "st address"},
    {"set_demo", 'A', "st on"},
    {"update_check", 'A', ""},
    {"update_install", 'A', "st"},
    {"notify", 'A', "st title body approval open"},
    {"set_badge", 'S', "count"},
    {"open_vorn_page", 'S', "st path"},
    {"open_link", 'S', "url"},
    {"page_frame_live", 'S', "live"},
    {"feedback_snapshot", 'A', ""},
    {"auth_sign_in", 'A', "st email password code"},
    {"auth_enroll_setup", 'A', "st email"},
    {"auth_enroll_finish", 'A', "st code email"},
    {"auth_sso_start", 'S', "st provider email"},
    {"auth_sso_finish", 'A', "st code"},
    {"auth_sign_out", 'A', "st"},
    {"account_password", 'A', "st current new"},
    {"account_2fa_enable", 'A', "st code"},
    {"connect_start", 'A', "st agentId provider contextId label loginHint"},
    {"portal_api", 'A', "st req"},
    {"portal_upload", 'A', "st req"},
    {"portal_blob", 'A', "st path"},
    {"portal_save", 'A', "st path name"},
    {"portal_view", 'A', "st path name"},
    {"tutorial_file", 'A', "st name"},
    {"events_open", 'S', "st agentId"},
    {"events_close", 'S', "st agentId"},
    {"browser_live_open", 'S', "st agentId sid"},
    {"browser_live_close", 'S', "st sid"},
    {"session_start", 'A', "st args startId"},
    {"session_stop", 'S', "st sessionId startId"},
    {"agents_detect", 'A', ""},
    {"claude_sessions_list", 'A', "st folderId"},
    {"claude_session_load", 'A', "st folderId id"},
    {"ollama_key_set", 'A', "st key"},
    {"ollama_key_clear", 'A', "st"},
    {"folders_list", 'S', "st"},
    {"folder_pick", 'A', "st"},
    {"folder_forget", 'S', "st folderId"},
    {"fs_tree", 'S', "st folderId path"},
    {"fs_read", 'S', "st folderId path"},
    {"fs_write", 'S', "st folderId path text base"},
    {"terminal_run", 'S', "st folderId command"},
    {"terminal_stop", 'S', "st termId"},
    {"preview_start", 'S', "st folderId path"},
    {"preview_stop", 'S', "st folderId"},
    {"box_connect", 'A', "st pid"},
    {"box_call", 'A', "st pid req timeoutMs"},
    {"box_events_open", 'S', "st pid"},
    {"box_events_close", 'S', "st pid"},
    {"box_pty_open", 'A', "st pid"},
    {"box_pty_input", 'S', "st termId data"},
    {"box_pty_close", 'S', "st termId"},
    {"box_preview_open", 'A', "st pid"},
    {"box_leave", 'S', "st pid"},
    {"publish", 'A', "st args"},
    {"publish_unavailable", 'A', "st"},
    {"apps_list", 'A', "st"},
    {"app_delete", 'A', "st id"},
    {"messages_status", 'S', "st"},
    {"messages_set", 'A', "st on assistant"},
    {"messages_open_settings", 'S', "what"},
    {"mac_browser_status", 'A', "st assistant"},
    {"mac_browser_set", 'A', "st on assistant"},
    {"mac_browser_front", 'S', "st session"},
    {"mac_files_status", 'A', "st assistant"},
    {"mac_files_set", 'A', "st on assistant"},
    {"mac_files_add_folder", 'A', "st suggested"},
    {"mac_files_remove_folder", 'A', "st folderId"},
    {"mac_files_open_settings", 'S', ""},
};

// Rebuilds kTable's form from the table: keys st and path give "st path"; a space is added only
// once out holds something, so there is never a leading one.
std::string joined(const std::vector<ParamInfo>& params) {
  std::string out;
  for (const auto& p : params) out += (out.empty() ? "" : " ") + p.key;
  return out;
}

TEST(CommandTable, EveryCommandHasItsKindStateUseAndArgumentOrder) {
  auto table = command_table();
  // Sizes are compared first so the index loop below can't read past the end of kTable.
  ASSERT_EQ(table.size(), std::size(kTable));
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(kTable[i].name);
    EXPECT_EQ(table[i].name, kTable[i].name);
    EXPECT_EQ(table[i].kind == CommandKind::sync ? 'S' : 'A', kTable[i].kind);
    EXPECT_EQ(joined(table[i].params), kTable[i].params);
    // Compares addresses, so find_command must point at the same entry the table holds, not at an
    // equal one.
    EXPECT_EQ(find_command(kTable[i].name), &table[i]);
  }
  int sync = 0, without_state = 0;
  for (const auto& entry : table) {
    sync += entry.kind == CommandKind::sync;
    without_state += !entry.takes_state();
  }
  // Of the 72 entries, 30 are 'S'; the 8 without st are update_check, set_badge, open_link,
  // page_frame_live, feedback_snapshot, agents_detect, messages_open_settings and
  // mac_files_open_settings.
  EXPECT_EQ(sync, 30);
  EXPECT_EQ(without_state, 8);
}

TEST(CommandTable, NamesMatchExactly) {
  // A name counts only when it matches exactly: a change of case, a trailing space or an empty
  // name gives nullptr.
  EXPECT_EQ(find_command("App_State"), nullptr);
  EXPECT_EQ(find_command("app_state "), nullptr);
  EXPECT_EQ(find_command(""), nullptr);
}

TEST(Permissions, TwoPerCommandWithHyphenatedIdentifiers) {
  const auto& perms = app_acl_permissions();
  // Two per command: 72 commands give 144, and the map built from identifiers must keep all 144,
  // so no identifier repeats.
  ASSERT_EQ(perms.size(), 144u);
  std::map<std::string, const Permission*> by_id;
  for (const auto& p : perms) by_id[p.identifier] = &p;
  ASSERT_EQ(by_id.size(), 144u);
  // An identifier is allow- or deny- followed by the command name with underscores turned into
  // hyphens, so account_2fa_enable gives allow-account-2fa-enable; each lists its one command on
  // its own side and leaves the other side empty.
  const auto* allow = by_id.at("allow-account-2fa-enable");
  EXPECT_EQ(allow->allow, std::vector<std::string>{"account_2fa_enable"});
  EXPECT_TRUE(allow->deny.empty());
  const auto* deny = by_id.at("deny-settings-set-server");
  EXPECT_EQ(deny->deny, std::vector<std::string>{"settings_set_server"});
  EXPECT_TRUE(deny->allow.empty());
  EXPECT_TRUE(by_id.contains("allow-open-vorn-page"));
}

TEST(Permissions, OnlyTheMainWindowsOwnPagesReachTheGrantedKeys) {
  EXPECT_EQ(granted_command_keys().size(), 76u);
  struct Case {
    const char* key;
    const char* window;
    bool own_page;
    bool permitted;
  };
  // Only the window named exactly main, with own_page set, is permitted, and only for granted
  // keys: event emit and the opener, dialog and updater keys are refused even there, and both
  // window name and key are matched case by case.
  const Case cases[] = {
      {"app_state", "main", true, true},
      {"plugin:event|listen", "main", true, true},
      {"plugin:event|unlisten", "main", true, true},
      {"plugin:window|start_dragging", "main", true, true},
      {"plugin:window|close_reply", "main", true, true},
      {"plugin:window|close_reply", "preview-1", true, false},
      {"plugin:event|emit", "main", true, false},
      {"plugin:opener|open_url", "main", true, false},
      {"plugin:dialog|open", "main", true, false},
      {"plugin:updater|check", "main", true, false},
      {"app_state", "Main", true, false},
      {"app_state", "preview-1", true, false},
      {"app_state", "main", false, false},
      {"App_state", "main", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " from " + c.window);
    EXPECT_EQ(command_permitted(c.key, CallOrigin{c.window, c.own_page}), c.permitted);
  }
  // The refusal text names the command as given, even one that is not in the table.
  EXPECT_EQ(acl_refusal("fs_nuke"), "Command fs_nuke not allowed by ACL");
}

}  // namespace
}  // namespace vorn
