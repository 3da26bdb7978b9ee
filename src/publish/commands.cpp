// Publishing: the deployment upload, and the person's published apps.
#include "app/command_bodies.hpp"
#include "app/guards.hpp"
#include "auth/server_tokens.hpp"
#include "core/ids.hpp"
#include "publish/deploy_upload.hpp"
#include "publish/published_apps.hpp"
#include "publish/site_manifest.hpp"
#include "workspace/site_rules.hpp"

namespace vorn::cmd {
namespace {

// The body as JSON; null when it is empty or not JSON.
Json body_json(const HttpResponse& answer) {
  // Both empty and unreadable bodies become null, so callers can test is_object without handling a
  // parse failure.
  auto body = parse_json(answer.body);
  return body ? std::move(*body) : Json(nullptr);
}

}  // namespace

CommandResult publish(const CallContext& call, AppState& st, PublishArgs args) {
  if (auto refused = main_window_guard(call)) return *refused;
  // The base is read once and passed down, so every step uses the same server.
  const std::string base = server_base_url(st);
  // The folder, the site folder inside it, the app name and the collected files are checked in
  // turn; the first failure answers with its text and nothing is sent.
  auto folder = find_folder(st, args.folder_id);
  if (!folder) return fail(folder.error());
  auto site_folder = find_site_folder(folder->path, args.path);
  if (!site_folder) return fail(site_folder.error());
  if (!valid_app_name(args.app)) return fail(std::string(kBadAppName));
  auto site = collect_site_files(*site_folder);
  if (!site) return fail(site.error());
  auto published = send_deployment(st, base, args, *site);
  if (!published) return fail(published.error());
  return std::move(*published);
}

CommandResult publish_unavailable(const CallContext& call, AppState& st) {
  if (auto refused = main_window_guard(call)) return *refused;
  auto off = publishing_unavailable(st, server_base_url(st));
  return off ? Json(*off) : Json(nullptr);
}

CommandResult apps_list(const CallContext& call, AppState& st) {
  if (auto refused = main_window_guard(call)) return *refused;
  // A reply with any status counts as success here; the status is checked next.
  auto answer = apps_request(st, server_base_url(st), "GET", "/api/portal/apps");
  if (!answer) return fail(answer.error());
  // Any non-2xx status gives this fixed text and the body is not read.
  if (answer->status < 200 || answer->status > 299) return fail("Your published apps couldn't be listed just now");
  auto body = parse_json(answer->body);
  if (!body) return fail(std::string(kAnswerNotUnderstood));
  auto entries = read_app_list(*body);
  if (!entries) return fail(entries.error());
  Json list = Json::array();
  // Each entry goes out through to_json, so the front end gets only what read_app_list accepted,
  // not the raw body.
  for (const auto& entry : *entries) list.push_back(entry.to_json());
  return list;
}

CommandResult app_delete(const CallContext& call, AppState& st, std::string id) {
  if (auto refused = main_window_guard(call)) return *refused;
  const std::string base = server_base_url(st);
  // The id is checked before it becomes part of the path.
  if (!valid_id(id)) return fail("That isn't one of your apps");
  auto answer = apps_request(st, base, "DELETE", "/api/portal/apps/" + id);
  if (!answer) return fail(answer.error());
  // A 404 counts as deleted: the app is gone either way.
  if ((answer->status >= 200 && answer->status <= 299) || answer->status == 404) return Json(nullptr);
  const Json body = body_json(*answer);
  // A string "detail" in an object body is shown as the failure; otherwise the status is named, as
  // "The app couldn't be deleted (500)".
  if (body.is_object())
    if (auto detail = body.find("detail"); detail != body.end() && detail->is_string()) return fail(detail->get<std::string>());
  return fail("The app couldn't be deleted (" + std::to_string(answer->status) + ")");
}

}  // namespace vorn::cmd
