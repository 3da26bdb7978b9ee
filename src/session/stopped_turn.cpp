/*
 * Keeps what a stopped Claude Code turn had streamed, one small JSON file per conversation, and
 * reads it back. `keep` writes message_id, text and transcript_bytes through a temporary file and
 * then prunes the folder to the newest `kStoppedTurnsKept` files; `forget` unlinks; `find` reads
 * with a size cap and checks every field. All three take one process-wide lock for their file
 * work. StreamedText gathers per-message deltas, drops messages that arrived whole, and `stopped`
 * joins the rest for `keep`; `add_stopped_turn` appends a found turn to a transcript.
 */
#include "session/stopped_turn.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/os_error.hpp"
#include "core/text.hpp"
#include "platform/private_files.hpp"
#include "platform/process.hpp"

namespace vorn {
namespace {

// A little more than the text can take as JSON.
constexpr std::size_t kFileCap = 8 * kStoppedTextCap;

// Every store's files are touched under this one lock.
std::mutex& store_mutex() {
  // A function-local static, built on first use and shared by every store whatever its folder.
  static std::mutex mutex;
  return mutex;
}

// The conversation's file; none for an id that is not a plain UUID, so an id never names another path.
std::optional<std::filesystem::path> turn_file(const std::filesystem::path& dir, std::string_view conversation_id) {
  if (!is_uuid_text(conversation_id)) return std::nullopt;
  // The ".json" extension is what `prune` counts; leftover ".json.tmp" files have the extension
  // ".tmp" and are neither counted nor removed.
  return dir / (std::string(conversation_id) + ".json");
}

// Forgets the oldest files beyond the number kept.
void prune(const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> files;
  // An error from the iterator ends the scan quietly, so a missing folder yields no files and
  // nothing is pruned.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json" || !it->is_regular_file(ec)) continue;
    files.emplace_back(it->last_write_time(ec), it->path());
  }
  if (files.size() <= kStoppedTurnsKept) return;
  // Pairs sort by write time first, so the oldest files come first and ties are broken by path.
  std::sort(files.begin(), files.end());
  // Removes the count beyond the limit from the front: with 103 files, i runs 0 to 2 and the three
  // oldest go. Removal errors are ignored.
  for (std::size_t i = 0; i + kStoppedTurnsKept < files.size(); ++i) std::filesystem::remove(files[i].second, ec);
}

}  // namespace

void StoppedTurnStore::keep(std::string_view conversation_id, const StoppedTurn& turn) const {
  auto file = turn_file(dir_, conversation_id);
  if (!file) return;
  Json doc = Json::object();
  doc["message_id"] = turn.message_id;
  doc["text"] = turn.text;
  doc["transcript_bytes"] = turn.transcript_bytes;
  std::lock_guard lock(store_mutex());
  if (!make_own_folder(dir_.parent_path(), dir_)) return;
  auto tmp = *file;
  tmp += ".tmp";
  // Pruning runs only after a successful replace, so a failed keep never deletes older files.
  if (replace_private_file(*file, tmp, json_compact(doc))) prune(dir_);
}

void StoppedTurnStore::forget(std::string_view conversation_id) const {
  auto file = turn_file(dir_, conversation_id);
  if (!file) return;
  std::lock_guard lock(store_mutex());
  // Both the parent folder and the folder itself must pass the check; the unlink's result is
  // ignored, so a missing file is no error.
  if (check_own_folder(dir_.parent_path()) && check_own_folder(dir_)) ::unlink(file->c_str());
}

std::optional<StoppedTurn> StoppedTurnStore::find(std::string_view conversation_id) const {
  auto file = turn_file(dir_, conversation_id);
  if (!file) return std::nullopt;
  std::lock_guard lock(store_mutex());
  // Only a file of ours, in folders only we may write in, was kept by us.
  auto bytes = read_own_file(dir_.parent_path(), *file, kFileCap);
  // A read error and a missing file both count as nothing kept.
  if (!bytes || !*bytes) return std::nullopt;
  auto doc = parse_json(**bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto id = doc->find("message_id");
  auto text = doc->find("text");
  auto size = doc->find("transcript_bytes");
  // A missing or mistyped field, including a negative or fractional transcript_bytes, makes the
  // file count as absent.
  if (id == doc->end() || !id->is_string() || text == doc->end() || !text->is_string() || size == doc->end() ||
      !size->is_number_unsigned())
    return std::nullopt;
  // The file cap is eight times the text cap, so the text is cut again to `kStoppedTextCap` here.
  return StoppedTurn{id->get<std::string>(), std::string(utf8_cut(text->get_ref<const std::string&>(), kStoppedTextCap)),
                     size->get<std::uint64_t>()};
}

void StreamedText::delta(std::string_view message_id, std::string_view text) {
  auto part = std::find_if(parts_.begin(), parts_.end(), [&](const Part& p) { return p.message_id == message_id; });
  // A new id's part goes at the end, so parts stay in the order their first delta arrived.
  if (part == parts_.end()) part = parts_.insert(parts_.end(), Part{std::string(message_id), {}});
  // The room left is shared across all parts. With the cap at 262144 and 262000 bytes held, a
  // 500-byte delta keeps at most 144. `min` keeps the subtraction from wrapping once `bytes_`
  // reaches the cap.
  const std::string_view room = utf8_cut(text, kStoppedTextCap - std::min(bytes_, kStoppedTextCap));
  part->text += room;
  bytes_ += room.size();
}

void StreamedText::whole(std::string_view message_id) {
  auto part = std::find_if(parts_.begin(), parts_.end(), [&](const Part& p) { return p.message_id == message_id; });
  if (part == parts_.end()) return;
  // The freed bytes become room again for later deltas of other messages; an unknown id is
  // ignored.
  bytes_ -= part->text.size();
  parts_.erase(part);
}

StoppedTurn StreamedText::stopped() const {
  StoppedTurn turn;
  for (const auto& part : parts_) {
    // Blank parts add neither text nor id, so parts "a", " ", "b" give "a\n\nb" with b's id.
    const std::string_view text = trim_unicode(part.text);
    if (text.empty()) continue;
    if (!turn.text.empty()) turn.text += "\n\n";
    turn.text += text;
    turn.message_id = part.message_id;
  }
  return turn;
}

void add_stopped_turn(ClaudeTranscript& transcript, const StoppedTurn& turn) {
  auto& events = transcript.events;
  // One mark, after the text, however the transcript ended.
  const bool marked = !events.empty() && std::holds_alternative<ev::SessionEnded>(events.back());
  if (marked) events.pop_back();
  if (!turn.text.empty()) events.push_back(ev::Message{turn.message_id, turn.text});
  events.push_back(ev::SessionEnded{std::nullopt, true});
}

}  // namespace vorn
