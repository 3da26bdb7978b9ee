#pragma once
// The person's published apps on the server: reading the list the server
// gives, and the requests behind the list, delete and availability commands.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "net/http_client.hpp"

namespace vorn {

struct AppState;

inline constexpr std::string_view kPublishingOff =
    "Publishing isn't switched on for this Vorn yet: its app hosting still has to be set up.";

struct AppEntry {
  std::string id;
  std::string name;
  std::string url;
  std::optional<std::string> visibility;
  std::optional<double> deployed_at;

  static Result<AppEntry> from_json(const Json& value);
  Json to_json() const;
};

// The entries of a list answer: a body without "apps" lists nothing; one bad
// entry refuses the whole list.
Result<std::vector<AppEntry>> read_app_list(const Json& body);

// GET or DELETE under the apps path with the stored token, with one refresh
// and one resend after a 401. Failures are the person's texts.
Result<HttpResponse> apps_request(AppState& st, std::string_view base, std::string_view method,
                                  std::string_view path);

// The server's positive refusal to take published apps, else nothing.
std::optional<std::string> publishing_unavailable(AppState& st, std::string_view base);

}  // namespace vorn
