#pragma once
// The notification server on the test's session bus (dunst, which the bus
// starts on the first notification): what it holds in its history.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/process.hpp"

namespace vorn::testing {

class NotificationHistory {
 public:
  // Entries newer than `after`, oldest first, each {summary, body}.
  std::vector<Json> since(std::int64_t after) const {
    std::vector<std::pair<std::int64_t, Json>> found;
    for (const Json& entry : entries()) {
      const std::int64_t id = entry["id"]["data"].get<std::int64_t>();
      if (id > after) found.emplace_back(id, Json{{"summary", entry["summary"]["data"]}, {"body", entry["body"]["data"]}});
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Json> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
  }
  std::int64_t newest() const {
    std::int64_t id = 0;
    for (const Json& entry : entries()) id = std::max(id, entry["id"]["data"].get<std::int64_t>());
    return id;
  }
  // Closes what is shown, so that it moves to the history.
  static void close_all() { dunstctl({"close-all"}); }

 private:
  static std::string dunstctl(std::vector<std::string> args) {
    auto child = Process::spawn({.program = "dunstctl", .args = std::move(args), .stdout_mode = StdioMode::pipe});
    if (!child) return {};
    std::string out;
    std::array<char, 4096> buffer;
    for (auto n = child->read(StdStream::out, buffer); n && *n > 0; n = child->read(StdStream::out, buffer))
      out.append(buffer.data(), *n);
    child->wait();
    return out;
  }
  static std::vector<Json> entries() {
    auto history = parse_json(dunstctl({"history"}));
    if (!history || !history->contains("data") || (*history)["data"].empty()) return {};
    return (*history)["data"][0].get<std::vector<Json>>();
  }
};

}  // namespace vorn::testing
