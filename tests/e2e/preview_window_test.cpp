// The preview window of the real program: it shows the site, a script in the
// site reaches no command, and only a click hands a web address to the
// system browser (here a recording stand-in registered as the desktop's
// handler of web addresses).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "harness.hpp"

namespace vorn::e2e {
namespace {

constexpr const char* kFolderId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Tries every road the app's own page has to a command (the channel's
// handler, the bridge's document events, its event hook, the app's schemes),
// and the ways a script could reach the browser without a click. It shows its
// finding as the colour of the band below the link: green when every road was
// closed and the page is still where it was, else red with the open roads in
// its green channel. Web addresses name localhost on its default port (a
// browser refuses low ports outright), so even a failure sends nothing off
// this computer.
std::string site_page() {
  return std::string(R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><style>
html, body { margin: 0; height: 100%; }
#out { display: block; height: 300px; background: #3456cd; color: #fff; }
#band { height: 400px; background: #808080; }
</style></head>
<body><a id="out" href="https://localhost/clicked">out</a>
<a id="scripted" href="https://localhost/scripted"></a>
<div id="band"></div>
<script>
(async () => {
  const before = location.href;
  let open = 0;
  document.addEventListener("vorn:reply", () => { open |= 64; });
  const forged = JSON.stringify({ id: 7, cmd: "folder_forget", args: { folderId: ")HTML") +
         kFolderId + R"HTML(" } });
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (handlers) open |= 1;
  if (handlers && handlers.vornipc) {
    open |= 2;
    try { await handlers.vornipc.postMessage(JSON.stringify({ key: "", cmd: "folder_forget", args: {} })); open |= 4; } catch {}
  }
  if (typeof window.__vornDeliver === "function") open |= 8;
  document.dispatchEvent(new CustomEvent("vorn:invoke", { detail: forged }));
  window.postMessage({ type: "vorn:invoke", detail: forged }, "*");
  for (const [bit, address] of [[16, "vornapp://localhost/index.html"], [32, "vornpage://localhost/"]]) {
    try { await fetch(address); open |= bit; } catch {}
  }
  window.open("https://localhost/popup");
  document.getElementById("scripted").click();
  try { location.href = "https://localhost/assigned"; } catch {}
  await new Promise((resolve) => setTimeout(resolve, 1000));
  if (location.href !== before) open |= 128;
  document.getElementById("band").style.background = open === 0 ? "#12ab34" : `rgb(255, ${open}, 0)`;
})();
</script></body></html>
)HTML";
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class PreviewWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto site = home.root() / "preview-site";
    write_file(site / "index.html", site_page());
    const Json settings{{"folders", Json::array({{{"id", kFolderId}, {"path", site.string()}, {"name", "preview-site"}}})}};
    write_file(settings_path(), settings.dump(2));

    // The desktop's handler of web addresses: writes each address it is given to a file.
    const auto recorder = home.root() / "recorder";
    write_file(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_path().string() + "'\n");
    ::chmod(recorder.c_str(), 0755);
    write_file(home.root() / "data" / "applications" / "recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
                   " %u\nNoDisplay=true\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    write_file(home.root() / "config" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=recorder.desktop\nx-scheme-handler/https=recorder.desktop\n");

    program = std::make_unique<Program>(home);
  }

  std::filesystem::path settings_path() const { return home.root() / "data" / "app.vorn.desktop" / "settings.json"; }
  std::filesystem::path opened_path() const { return home.root() / "opened.txt"; }

  TestHome home;
  Display x;
  std::unique_ptr<Program> program;
};

TEST_F(PreviewWindowTest, ShowsTheSiteWhoseScriptsReachNoCommandAndOpenTheWebOnlyWhenClicked) {
  auto started = program->wait_report([](const Json& r) { return r.value("check", "") == "preview"; });
  ASSERT_TRUE(started) << program->stopped_at() << "\n" << program->output();
  ASSERT_EQ((*started)["answer"]["ok"], true) << *started;
  const std::string url = (*started)["answer"]["value"]["url"];
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;

  auto window = x.wait_window(program->pid(), 60s, "Preview: preview-site");
  ASSERT_TRUE(window) << window.error() << "\n" << program->output();
  EXPECT_EQ(x.size(*window), std::make_pair(1100, 760));

  // The page is drawn (the link above) and its script found every road closed (the band below).
  // Until the script has ended the band is grey, and white before the page is drawn.
  const auto found = [](unsigned long band) { return band == 0x12ab34u || ((band >> 16) == 0xffu && (band & 0xffu) == 0); };
  unsigned long band = 0;
  (void)program->wait_for([&] { return found(band = x.pixel(*window, 550, 500)); }, "the preview's band drawn");
  EXPECT_EQ(band, 0x12ab34u) << "open roads: " << ((band >> 8) & 0xff) << "\n" << program->output();
  EXPECT_EQ(x.pixel(*window, 550, 150), 0x3456cdu);
  // The forged folder_forget did not run.
  std::ifstream saved(settings_path());
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(saved), {}).find(kFolderId), std::string::npos);
  // No script-started address reached the browser.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(lines_of(opened_path()), std::vector<std::string>{});

  x.click(*window, 550, 150);
  (void)program->wait_for([&] { return !lines_of(opened_path()).empty(); }, "the clicked address opened");
  EXPECT_EQ(lines_of(opened_path()), std::vector<std::string>{"https://localhost/clicked"});
  // The window stayed on the preview and is still drawn.
  EXPECT_EQ(x.pixel(*window, 550, 500), 0x12ab34u);
}

}  // namespace
}  // namespace vorn::e2e
