#pragma once
// Addresses of the scheme "vorn" coming back into the program: the return of
// a single sign-on, the return of an account connection, or an in-app route.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app/command.hpp"

namespace vorn {

struct AppState;

// Runs server work off the calling thread; the handler never waits for it.
using TaskSpawner = std::function<void(std::function<void()>)>;

struct DeepLinkTarget {
  AppHandle app;
  std::shared_ptr<AppState> state;  // none until setup has built it
  TaskSpawner spawn;
};

// The query read as a form: last value of a repeated name wins.
std::map<std::string, std::string> deep_link_query(std::string_view query);

// The first `max_chars` Unicode scalar values of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t max_chars);

void handle_deep_link(const DeepLinkTarget& target, std::string_view url);

// The deep-link facility's report: a JSON array of URL texts. A report that is
// not such an array, or holds anything but absolute URLs, is ignored whole.
void on_deep_link(const DeepLinkTarget& target, std::string_view payload);

}  // namespace vorn
