#pragma once
// The members of one JSON object being read, found by key in constant time:
// the object itself is a vector in insertion order, whose own lookup scans it,
// so a reader that asked it once per key would take quadratic time.
#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/json.hpp"

namespace vorn {

class JsonMembers {
 public:
  explicit JsonMembers(Json::object_t& members) : members_(&members) {}

  // The value of `key`, appended as null when the object has no such key
  // yet; `added` says which. A repeated key keeps its first place.
  struct Slot {
    Json* value;
    bool added;
  };
  Slot slot(std::string&& key) {
    // The vector underneath: the object's own operator[] takes a key.
    Json::object_t::Container& members = *members_;
    if (members.size() < kScanLimit) {
      for (auto& member : members)
        if (member.first == key) return {&member.second, false};
    } else {
      if (index_.empty())
        for (std::size_t i = 0; i < members.size(); ++i) index_.emplace(members[i].first, i);
      auto [at, inserted] = index_.try_emplace(key, members.size());
      if (!inserted) return {&members[at->second].second, false};
    }
    members.emplace_back(std::move(key), Json());
    return {&members.back().second, true};
  }

 private:
  // Up to this many members a scan is cheaper than hashing every key.
  static constexpr std::size_t kScanLimit = 16;
  Json::object_t* members_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace vorn
