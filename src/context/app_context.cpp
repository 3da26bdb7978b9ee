/*
 * Builds the program's fixed AppContext from compile-time settings and an embedded asset table,
 * and answers two questions of it: the content security policy header for a served page and the
 * updater's key. build_app_context parses the version first and gives up on a bad one;
 * build_app_context_on_thread runs the build on a worker thread and turns any failure into process
 * exit.
 */
#include "context/app_context.hpp"

#include <pthread.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "context/origins.hpp"
#include "core/text.hpp"

namespace vorn {

// Accepts exactly three dot-separated decimal numbers with no leading zeros and nothing after:
// "1.2.3" and "0.10.0" pass, "1.02.3", "1.2" and "1.2.3-beta" fail.
Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  int* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return std::unexpected("not a semantic version: " + std::string(text));
      ++p;
    }
    // A '0' followed by anything but '.' or the end is a leading zero; in the last part this also
    // refuses a trailing non-digit after '0', as in "1.2.0x".
    if (p == end || (*p == '0' && p + 1 != end && p[1] != '.') || *p < '0' || *p > '9')
      return std::unexpected("not a semantic version: " + std::string(text));
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    // from_chars reports values too large for int as result_out_of_range, which is refused like
    // any other error.
    if (ec != std::errc()) return std::unexpected("not a semantic version: " + std::string(text));
    p = next;
  }
  if (p != end) return std::unexpected("not a semantic version: " + std::string(text));
  return v;
}

std::string AppContext::page_policy(std::string_view asset_path) const {
  std::string out;
  for (const auto& [directive, value] : security.production) {
    // Directives are joined by "; " in their stored order, e.g. "base-uri 'none'; connect-src
    // ...".
    if (!out.empty()) out += "; ";
    out += directive;
    out += ' ';
    out += value;
    if (directive == "script-src") {
      // Every page gets the shared script hashes; a page with inline scripts also gets its own,
      // e.g. "script-src 'self' h1 h2".
      for (const auto& hash : assets.script_hashes()) out += ' ' + hash;
      if (auto inline_hashes = assets.page_hashes(asset_path))
        for (const auto& hash : *inline_hashes) out += ' ' + hash;
    }
  }
  return out;
}

std::optional<std::string> AppContext::updater_pubkey() const {
  auto updater = plugins.find("updater");
  if (updater == plugins.end() || !updater->is_object()) return std::nullopt;
  auto key = updater->find("pubkey");
  if (key == updater->end() || !key->is_string()) return std::nullopt;
  auto text = key->get<std::string>();
  // A key of only whitespace counts as missing, so callers never see a blank key.
  if (trim_unicode(text).empty()) return std::nullopt;
  return text;
}

Result<std::unique_ptr<AppContext>> build_app_context(EmbeddedAssetTable assets) {
  auto version = parse_semver(VORN_VERSION);
  if (!version) return std::unexpected(version.error());
  const std::string app_origin(kAppOrigin);
  const std::string frame_origin(kLivePageOrigin);
  auto ctx = std::unique_ptr<AppContext>(new AppContext{
      .package = {.product_name = "Vorn",
                  .version_text = VORN_VERSION,
                  .version = *version,
                  .identifier = "app.vorn.desktop",
                  .authors = "Bramtix",
                  .description = "Vorn Desktop: the Vorn portal, plus local coding sessions with your own Codex, "
                                 "Claude Code or OpenCode",
                  .package_name = "vorn-desktop"},
      .windows = {WindowConfig{.label = "main",
                               .page = "index.html",
                               .title = "Vorn",
                               .width = 1280,
                               .height = 820,
                               .min_width = 960,
                               .min_height = 620}},
      .security =
          {// connect-src names only the command channel: no fetch, socket or event
           // stream can leave the page. Frames come only from the live-page scheme.
           .production = {{"base-uri", "'none'"},
                          {"connect-src", std::string(kChannelName) + ":"},
                          {"default-src", "'self'"},
                          {"font-src", "'self' data:"},
                          {"form-action", "'none'"},
                          {"frame-src", frame_origin},
                          {"img-src", "'self' data: blob:"},
                          {"media-src", "'self' blob:"},
                          {"object-src", "'none'"},
                          {"script-src", "'self'"},
                          {"style-src", "'self' 'unsafe-inline'"}},
           .development = {{"base-uri", "'none'"},
                           {"connect-src", std::string(kChannelName) + ": ws://localhost:1420 ws://127.0.0.1:1420"},
                           {"default-src", "'self'"},
                           {"font-src", "'self' data:"},
                           {"frame-src", frame_origin},
                           {"img-src", "'self' data: blob:"},
                           {"media-src", "'self' blob:"},
                           {"object-src", "'none'"},
                           {"script-src", "'self'"},
                           {"style-src", "'self' 'unsafe-inline'"}},
           .capabilities = {"main"}},
      .dev_url = "http://127.0.0.1:1420/",
      .frontend_dist = "../dist",
      .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                       "icons/icon.ico"},
      .plugins = Json::object(),
      .assets = std::move(assets)});
  // Plugins start as an empty object so these two entries can be written by key after
  // construction.
  ctx->plugins["deep-link"] = {{"desktop", {{"schemes", Json::array({std::string(kDeepLinkScheme)})}}}};
  // The update endpoint is the default server's address followed by the endpoint path, both build
  // settings.
  ctx->plugins["updater"] = {{"endpoints", Json::array({std::string(VORN_DEFAULT_SERVER) + VORN_UPDATE_ENDPOINT})},
                             {"pubkey", VORN_UPDATE_PUBKEY},
                             {"windows", {{"installMode", "passive"}}}};
  return ctx;
}

namespace {

struct ContextJob {
  EmbeddedAssetTable assets;
  // Starts as an error, so a result never written by the thread still reads as failure.
  Result<std::unique_ptr<AppContext>> result = std::unexpected(std::string("not run"));
};

void* context_thread_body(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->result = build_app_context(std::move(job->assets));
  return nullptr;
}

}  // namespace

std::unique_ptr<AppContext> build_app_context_on_thread(EmbeddedAssetTable assets) {
  // The job lives on this stack and the worker reaches it by pointer; pthread_join below finishes
  // before it is read or destroyed.
  ContextJob job{std::move(assets)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread_body, &job);
  // Destroying the attributes right after pthread_create does not affect the thread already
  // created.
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    // Exit 1 for a thread that could not start, 101 for a build that failed, so the two are told
    // apart.
    std::exit(1);
  }
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "building the generated application context failed: %s\n", job.result.error().c_str());
    std::exit(101);
  }
  return std::move(*job.result);
}

}  // namespace vorn
