#pragma once
// The members of one JSON object being read, found by key in constant time,
// and handed to the object once it is complete. The object itself is a vector
// in insertion order whose own lookup scans it (a reader that asked it once
// per key would take quadratic time) and whose constant keys make it copy
// every member, values and all, each time it grows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/keyed_hash.hpp"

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
  Slot slot(std::string_view key) {
    const std::size_t count = values_.size();
    if (count < kScanLimit) {
      for (std::size_t i = 0; i < count; ++i)
        if (key_at(i) == key) return {&values_[i], false};
      return append(key);
    }
    if (table_.empty()) {
      table_.resize(kFirstTable);
      for (std::size_t i = 0; i < count; ++i) place(hash(key_at(i)), static_cast<std::uint32_t>(i + 1));
    }
    const std::uint32_t h = hash(key);
    const std::size_t mask = table_.size() - 1;
    std::size_t at = h & mask;
    for (; table_[at].position; at = (at + 1) & mask) {
      const Entry& entry = table_[at];
      if (entry.hash == h && key_at(entry.position - 1) == key) return {&values_[entry.position - 1], false};
    }
    table_[at] = Entry{h, static_cast<std::uint32_t>(count + 1)};
    if ((count + 1) * 4 > table_.size() * 3) grow();
    return append(key);
  }

  // Moves the members into `object` (which becomes an object) and starts empty again.
  void move_into(Json& object) {
    object = Json::object();
    // The vector underneath: the object's own operator[] takes a key.
    Json::object_t::Container& target = object.get_ref<Json::object_t&>();
    target.reserve(values_.size());
    for (std::size_t i = 0; i < values_.size(); ++i) target.emplace_back(std::string(key_at(i)), std::move(values_[i]));
    key_bytes_.clear();
    key_ends_.clear();
    values_.clear();
    table_.clear();
  }

 private:
  // Eight bytes, so that a large table stays small in the cache.
  struct Entry {
    std::uint32_t hash = 0;      // the low half of the key's hash
    std::uint32_t position = 0;  // of the member, from 1; 0 marks a free entry
  };
  // Up to this many members a scan is cheaper than hashing every key.
  static constexpr std::size_t kScanLimit = 16;
  static constexpr std::size_t kFirstTable = 64;

  // Keyed per process: with a fixed hash, a text could bring keys that all
  // share one value and make every lookup walk the whole table.
  static std::uint32_t hash(std::string_view key) { return static_cast<std::uint32_t>(process_keyed_hash(key)); }
  std::string_view key_at(std::size_t i) const {
    const std::size_t begin = i ? key_ends_[i - 1] : 0;
    return std::string_view(key_bytes_).substr(begin, key_ends_[i] - begin);
  }
  Slot append(std::string_view key) {
    key_bytes_.append(key);
    key_ends_.push_back(key_bytes_.size());
    values_.emplace_back();
    return {&values_.back(), true};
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

  // Keys, values and index apart: growing them moves plain bytes and values
  // whose moves cannot fail, never strings.
  std::string key_bytes_;               // every key, one after another
  std::vector<std::size_t> key_ends_;   // where each key ends in key_bytes_
  std::vector<Json> values_;
  std::vector<Entry> table_;  // a power of two in size, at most three quarters full
};

}  // namespace vorn
