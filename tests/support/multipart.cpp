/*
 * Splits a recorded multipart/form-data body into parts in body order, taking each part's name and
 * filename from Content-Disposition and its Content-Type, and keeping the bytes between the blank
 * line and the next delimiter. The two helpers serve only this parser.
 */
#include "support/multipart.hpp"

#include <string_view>

namespace vorn::test {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // ASCII-only lowercasing, so header names and the media type compare without regard to case.
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// The quoted parameter `key` of a Content-Disposition value.
std::optional<std::string> disposition_param(std::string_view value, std::string_view key) {
  // Needing the semicolon and space means `name` never matches inside `filename`, and an unquoted
  // parameter is not found.
  std::string needle = "; " + std::string(key) + "=\"";
  auto at = value.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  at += needle.size();
  std::string out;
  for (; at < value.size() && value[at] != '"'; ++at) {
    // A backslash makes the next character literal, so an escaped quote stays in the value.
    if (value[at] == '\\' && at + 1 < value.size()) ++at;
    out += value[at];
  }
  return out;
}

}  // namespace

std::vector<FormPart> multipart_parts(const RecordedRequest& request) {
  std::vector<FormPart> parts;
  auto type = request.header("content-type");
  if (!type || !lower(*type).starts_with("multipart/form-data")) return parts;
  auto b = type->find("boundary=");
  if (b == std::string::npos) return parts;
  std::string boundary = type->substr(b + 9);
  // The boundary runs to the end of the header; boundary="abc" gives abc.
  if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delimiter = "--" + boundary;
  std::string_view body = request.body;
  std::size_t at = body.find(delimiter);
  while (at != std::string_view::npos) {
    at += delimiter.size();
    // The delimiter followed by -- is the closing one and ends the walk.
    if (body.substr(at, 2) == "--") break;
    at += 2;  // CRLF after the delimiter
    std::size_t head_end = body.find("\r\n\r\n", at);
    // The CRLF before the next delimiter belongs to the delimiter, so it stays out of the part's
    // data.
    std::size_t next = body.find("\r\n" + delimiter, head_end);
    if (head_end == std::string_view::npos || next == std::string_view::npos) break;
    FormPart part;
    std::string_view head = body.substr(at, head_end - at);
    std::size_t line_start = 0;
    while (line_start <= head.size()) {
      std::size_t line_end = head.find("\r\n", line_start);
      std::string_view line = head.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos
                                                                                          : line_end - line_start);
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name = lower(line.substr(0, colon));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (name == "content-disposition") {
          part.name = disposition_param(value, "name").value_or("");
          part.filename = disposition_param(value, "filename");
        } else if (name == "content-type") {
          part.content_type = std::string(value);
        }
      }
      if (line_end == std::string_view::npos) break;
      line_start = line_end + 2;
    }
    part.data = std::string(body.substr(head_end + 4, next - head_end - 4));
    parts.push_back(std::move(part));
    // Skipping that CRLF puts `at` on the delimiter that ended this part, and the find then lands
    // on it again.
    at = next + 2;
    at = body.find(delimiter, at);
  }
  return parts;
}

}  // namespace vorn::test
