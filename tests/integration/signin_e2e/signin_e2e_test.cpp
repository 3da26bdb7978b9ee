// The real program signs in through single sign-on: the system browser (a
// fake one that records the address) gets the server's page, and the return
// "vorn://auth?state=...&code=..." arrives by a second launch.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "harness.hpp"
#include "platform/secret_service.hpp"
#include "settings/settings.hpp"
#include "support/fake_vorn_server.hpp"
#include "../signin/signin_fixture.hpp"

namespace vorn::e2e {
namespace {

// Builds a predicate for wait_report that matches a report whose "event" field equals the name.
auto event(const std::string& name) {
  return [name](const Json& r) { return r.value("event", "") == name; };
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The desktop's default web browser, as GIO finds it, is a script that
// appends each address it is given to a file.
std::filesystem::path install_fake_browser(const TestHome& home) {
  const auto log = home.root() / "browser.log";
  const auto script = home.root() / "fake-browser";
  // The script appends its first argument, the address, as one line to the log.
  write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n");
  ::chmod(script.c_str(), 0700);
  write_file(home.root() / "data" / "applications" / "vorn-test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + script.string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  // Makes the test entry the default handler for http and https in the test home's config.
  write_file(home.root() / "config" / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=vorn-test-browser.desktop\n"
             "x-scheme-handler/https=vorn-test-browser.desktop\n");
  return log;
}

// The file's first line, once it has one.
std::optional<std::string> first_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  // An empty first line counts as absent, so polling goes on until the address is written.
  if (std::getline(in, line) && !line.empty()) return line;
  return std::nullopt;
}

TEST(SignInE2E, BrowserReturnBySecondLaunchSignsIn) {
  test::FakeVornServer server;
  struct Seen {
    std::mutex mutex;
    std::string challenge, state;
    Json exchange;
  };
  auto seen = std::make_shared<Seen>();
  // The exchange passes only with the page's challenge and state and the code "code-1". These are
  // read under the mutex, since the test sets them once the page is seen.
  server.on("POST", "/api/portal/token/sso", [seen](const ServerRequest& request) {
    std::lock_guard lock(seen->mutex);
    seen->exchange = parse_json(request.body).value_or(Json());
    if (!test::pkce_matches(seen->exchange.value("code_verifier", ""), seen->challenge) ||
        seen->exchange.value("state", "") != seen->state || seen->exchange.value("code", "") != "code-1")
      return ServerResponse::json(400, {{"detail", "exchange refused"}});
    return ServerResponse::json(200, test::issued("e2e-access"));
  });

  TestHome home;
  Settings settings;
  settings.server = server.base_url();
  // The program starts against the fake server because its settings file names it.
  ASSERT_TRUE(save_settings(home.root() / "data" / "app.vorn.desktop" / "settings.json", settings));
  const auto browser_log = install_fake_browser(home);

  Program program(home);
  // The program reports its sign-on start; the answer is ok with a null value.
  auto started = program.wait_report([](const Json& r) { return r.value("check", "") == "sso-start"; });
  ASSERT_TRUE(started) << "no report sso-start: " << program.stopped_at() << "\n" << program.output();
  EXPECT_EQ((*started)["answer"], (Json{{"ok", true}, {"value", nullptr}})) << program.output();

  std::optional<std::string> page;
  // Polls the browser log until the fake browser has written the page's address.
  auto opened = program.wait_for([&] { return (page = first_line(browser_log)).has_value(); }, "the browser to be opened");
  ASSERT_TRUE(opened) << opened.error() << "\n" << program.output();
  ASSERT_TRUE(page->starts_with(server.base_url() + "/oauth/google/sso?mode=app&challenge=")) << *page;
  auto query = test::query_of(*page);
  {
    std::lock_guard lock(seen->mutex);
    seen->challenge = query["challenge"];
    seen->state = query["app_state"];
  }

  // The second launch carries the return address and exits 0. The running program then does the
  // exchange.
  Exit second = run_to_end(home, {"vorn://auth?state=" + query["app_state"] + "&code=code-1"});
  EXPECT_EQ(second.code, 0) << second.output;

  auto changed = program.wait_report(event("auth-changed"));
  ASSERT_TRUE(changed) << "no auth-changed: " << program.stopped_at() << "\n" << program.output();
  EXPECT_EQ((*changed)["payload"], (Json{{"status", "signed_in"}})) << program.output();
  {
    std::lock_guard lock(seen->mutex);
    // The device info sent with the exchange names the platform as linux.
    EXPECT_EQ(seen->exchange["device"]["platform"], "linux");
  }
  EXPECT_EQ(server.count("POST", "/api/portal/token/sso"), 1u);

  // The tokens went to the desktop's credential store under the server's address.
  auto store = make_token_store();
  // The tokens are read back from the real credential store, then cleared so the entry doesn't
  // stay after the test.
  auto stored = store->load(server.base_url());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, "e2e-access");
  store->clear(server.base_url());
}

}  // namespace
}  // namespace vorn::e2e
