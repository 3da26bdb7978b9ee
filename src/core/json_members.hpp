#pragma once
// The members of one JSON object being read, found by key in constant time,
// and handed to the object once it is complete. The object itself is a vector
// in insertion order whose own lookup scans it (a reader that asked it once
// per key would take quadratic time) and whose constant keys make it copy
// every member, values and all, each time it grows.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace vorn {

class JsonMembers {
 public:

  // The value of `key`, appended as null when the object has no such key
  // yet; `added` says which. A repeated key keeps its first place.
  struct Slot {
    Json* value;
    bool added;
  };
  // The slot stays valid until the next call.
  Slot slot(std::string&& key) {
    auto& members = members_;
    if (members.size() < kScanLimit) {
      for (auto& member : members)
        if (member.first == key) return {&member.second, false};
      members.emplace_back(std::move(key), Json());
      return {&members.back().second, true};
    }
    if (table_.empty()) {
      table_.resize(kFirstTable);
      for (std::size_t i = 0; i < members.size(); ++i) place(hash(members[i].first), static_cast<std::uint32_t>(i + 1));
    }
    // Open addressing over positions in the vector: no key is copied.
    const std::uint32_t h = hash(key);
    const std::size_t mask = table_.size() - 1;
    std::size_t at = h & mask;
    for (; table_[at].position; at = (at + 1) & mask) {
      const Entry& entry = table_[at];
      if (entry.hash == h && members[entry.position - 1].first == key) return {&members[entry.position - 1].second, false};
    }
    members.emplace_back(std::move(key), Json());
    table_[at] = Entry{h, static_cast<std::uint32_t>(members.size())};
    if (members.size() * 2 > table_.size()) grow();
    return {&members.back().second, true};
  }

  // Moves the members into `object` (which becomes an object) and starts empty again.
  void move_into(Json& object) {
    object = Json::object();
    // The vector underneath: the object's own operator[] takes a key.
    Json::object_t::Container& target = object.get_ref<Json::object_t&>();
    target.reserve(members_.size());
    for (auto& [key, value] : members_) target.emplace_back(std::move(key), std::move(value));
    members_.clear();
    table_.clear();
  }

 private:
  // Eight bytes, so that a large table stays small in the cache.
  struct Entry {
    std::uint32_t hash = 0;      // the low half of the key's hash
    std::uint32_t position = 0;  // in the vector, from 1; 0 marks a free entry
  };
  // Up to this many members a scan is cheaper than hashing every key.
  static constexpr std::size_t kScanLimit = 16;
  static constexpr std::size_t kFirstTable = 64;

  static std::uint32_t hash(std::string_view key) {
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(key));
  }
  void place(std::uint32_t h, std::uint32_t position) {
    const std::size_t mask = table_.size() - 1;
    std::size_t at = h & mask;
    while (table_[at].position) at = (at + 1) & mask;
    table_[at] = Entry{h, position};
  }
  void grow() {
    std::vector<Entry> old(table_.size() * 2);
    old.swap(table_);
    for (const Entry& entry : old)
      if (entry.position) place(entry.hash, entry.position);
  }

  std::vector<std::pair<std::string, Json>> members_;  // keys not constant: growing moves them
  std::vector<Entry> table_;  // a power of two in size, at most half full
};

}  // namespace vorn
