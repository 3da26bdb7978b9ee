/*
 * Turns either JSON shape of an approval reference into an ApprovalRef. It returns error text
 * rather than throwing when the shape or a field type is wrong. Arrays are read by position, with
 * agent_id first.
 */
#pragma once
#include <string>

#include "core/json.hpp"

namespace vorn {

// The approval a notification refers to: {agent_id, id} or [agent_id, id].
struct ApprovalRef {
  std::string agent_id;
  std::string id;
  static Result<ApprovalRef> from_json(const Json& value) {
    if (value.is_array()) {
      if (value.size() != 2) return std::unexpected(std::string("invalid length, expected struct ApprovalRef with 2 elements"));
      if (!value[0].is_string() || !value[1].is_string()) return std::unexpected(std::string("expected two strings"));
      return ApprovalRef{value[0].get<std::string>(), value[1].get<std::string>()};
    }
    if (!value.is_object()) return std::unexpected("invalid type: " + json_kind(value) + ", expected struct ApprovalRef");
    ApprovalRef ref;
    // Walks both field names in order, writing through the pointer into ref; the first missing or
    // non-string field stops the loop, so an agent_id error is reported before an id error.
    for (auto [key, slot] : {std::pair{"agent_id", &ref.agent_id}, std::pair{"id", &ref.id}}) {
      auto it = value.find(key);
      if (it == value.end()) return std::unexpected(std::string("missing field `") + key + "`");
      if (!it->is_string()) return std::unexpected("invalid type: " + json_kind(*it) + ", expected a string");
      *slot = it->get<std::string>();
    }
    return ref;
  }
};

}  // namespace vorn
