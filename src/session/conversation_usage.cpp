#include "session/conversation_usage.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/codec.hpp"
#include "core/json.hpp"
#include "core/os_error.hpp"
#include "platform/private_files.hpp"
#include "platform/process.hpp"

namespace vorn {
namespace {

constexpr std::size_t kFileCap = 1024 * 1024;

// One lock for every book: a file is only ever touched under it.
std::mutex& book_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string record_key(AgentKind agent, std::string_view conversation_id) {
  return std::string(agent_kind_name(agent)) + ":" + std::string(conversation_id);
}

// What reading the book found: its records (none when there is no file), or
// that the file is no book (it was read and does not parse, or it is no
// regular file of at most the cap), or that the read failed for a reason
// that may pass (no descriptor or memory left), which says nothing about it.
struct ReadFailure {
  bool unreadable = false;
  std::string text;
};

std::expected<Json, ReadFailure> read_records(const std::filesystem::path& file) {
  auto bytes = read_own_file(file.parent_path(), file, kFileCap);
  if (!bytes) return std::unexpected(ReadFailure{bytes.error().unfit, bytes.error().text});
  if (!*bytes) return Json::object();
  const ReadFailure no_book{true, "not a book of conversation usage"};
  auto parsed = parse_json(**bytes);
  if (!parsed || !parsed->is_object()) return std::unexpected(no_book);
  auto it = parsed->find("conversations");
  if (it == parsed->end() || !it->is_object()) return std::unexpected(no_book);
  return std::move(*it);
}

// Moves an unreadable `file` to a name of its own beside it, never over
// another: whatever it holds stays for someone to look at.
bool keep_aside(const std::filesystem::path& file) {
  const std::string random = random_bytes(6);
  auto aside = file;
  aside += ".unreadable-" + hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(random.data()), random.size()));
  return ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0;
}

Result<void> write_records(const std::filesystem::path& file, Json records) {
  if (records.size() > kConversationUsageCap) {
    std::vector<std::pair<std::uint64_t, std::string>> by_use;
    for (auto it = records.begin(); it != records.end(); ++it) {
      const Json* used = it->is_object() && it->contains("used") ? &(*it)["used"] : nullptr;
      by_use.emplace_back(used && used->is_number_unsigned() ? used->get<std::uint64_t>() : 0, it.key());
    }
    std::sort(by_use.begin(), by_use.end());
    for (std::size_t i = 0; i + kConversationUsageCap < by_use.size(); ++i) records.erase(by_use[i].second);
  }
  Json doc = Json::object();
  doc["conversations"] = std::move(records);
  if (auto folder = make_own_folder(file.parent_path(), file.parent_path()); !folder) return folder;
  auto tmp = file;
  tmp += ".tmp";
  return replace_private_file(file, tmp, json_compact(doc));
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Records whose last change could not be kept, by file and key: what the
// file still says of them is out of date. Only touched under book_mutex.
std::set<std::string>& stale_records() {
  static std::set<std::string> stale;
  return stale;
}

std::string stale_key(const std::filesystem::path& file, const std::string& key) { return file.string() + "\n" + key; }

template <class Change>
Result<void> change_record(const std::filesystem::path& file, AgentKind agent, std::string_view conversation_id,
                           Change&& change) {
  std::lock_guard lock(book_mutex());
  const std::string key = record_key(agent, conversation_id);
  auto kept = [&]() -> Result<void> {
    // In a folder another account may change nothing is read, moved aside or written.
    if (auto own = make_own_folder(file.parent_path(), file.parent_path()); !own)
      return std::unexpected("the usage book isn't kept: " + own.error());
    auto read = read_records(file);
    if (!read && !read.error().unreadable)
      return std::unexpected("the usage book can't be read now (" + read.error().text + ")");
    // Only after it has been kept aside does an unreadable file count as empty.
    if (!read && !keep_aside(file)) return std::unexpected("the unreadable usage book can't be kept aside");
    Json records = read ? std::move(*read) : Json::object();
    Json& record = records[key];
    if (!record.is_object()) record = Json::object();
    change(record);
    record["used"] = now_ms();
    if (auto written = write_records(file, std::move(records)); !written)
      return std::unexpected("the usage book can't be written (" + written.error() + ")");
    return {};
  }();
  if (kept) stale_records().erase(stale_key(file, key));
  else stale_records().insert(stale_key(file, key));
  return kept;
}

}  // namespace

std::optional<ConversationTotals> ConversationUsageBook::known_totals(AgentKind agent,
                                                                      std::string_view conversation_id) const {
  std::lock_guard lock(book_mutex());
  const std::string key = record_key(agent, conversation_id);
  if (stale_records().contains(stale_key(file_, key))) return std::nullopt;
  const auto records = read_records(file_);
  if (!records) return std::nullopt;
  auto it = records->find(key);
  if (it == records->end() || !it->is_object()) return std::nullopt;
  const Json& r = *it;
  auto known = r.find("known");
  if (known == r.end() || *known != true) return std::nullopt;
  auto count = [&](const char* key) -> std::optional<std::uint64_t> {
    auto v = r.find(key);
    if (v == r.end() || !v->is_number_unsigned()) return std::nullopt;
    return v->get<std::uint64_t>();
  };
  auto in = count("input_tokens");
  auto out = count("output_tokens");
  auto cost = r.find("cost_usd");
  if (!in || !out || cost == r.end() || !cost->is_number()) return std::nullopt;
  return ConversationTotals{*in, *out, cost->get<double>()};
}

Result<void> ConversationUsageBook::keep(AgentKind agent, std::string_view conversation_id,
                                        const ConversationTotals& totals) {
  return change_record(file_, agent, conversation_id, [&](Json& record) {
    record["input_tokens"] = totals.input_tokens;
    record["output_tokens"] = totals.output_tokens;
    record["cost_usd"] = totals.cost_usd;
    record["known"] = true;
  });
}

Result<void> ConversationUsageBook::mark_unknown(AgentKind agent, std::string_view conversation_id) {
  return change_record(file_, agent, conversation_id, [](Json& record) { record["known"] = false; });
}

}  // namespace vorn
