/*
 * Maps a file-name extension to a media type by binary search over a constant table sorted by
 * lower-case extension. media_type_for_file_name takes the text after the last dot and hands it to
 * media_type_for_extension, and every miss gives kOctetStream. The table is fixed at compile time
 * and a static assertion stops the build if it is out of order, so lookups need no setup and share
 * no mutable state.
 */
#include "core/media_types.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "core/text.hpp"

namespace vorn {
namespace {

// Sorted by extension (lower case), so it can be searched.
constexpr auto kTable = std::to_array<std::pair<std::string_view, std::string_view>>({
    {"3g2", "video/3gpp2"},
    {"3gp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"ai", "application/postscript"},
    {"aif", "audio/aiff"},
    {"aifc", "audio/aiff"},
    {"aiff", "audio/aiff"},
    {"apng", "image/apng"},
    {"appcache", "text/cache-manifest"},
    {"asf", "video/x-ms-asf"},
    {"atom", "application/atom+xml"},
    {"au", "audio/basic"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"c", "text/plain"},
    {"cjs", "application/node"},
    {"conf", "text/plain"},
    {"cpp", "text/plain"},
    {"crx", "application/x-chrome-extension"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"cur", "image/x-icon"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"dtd", "application/xml-dtd"},
    {"eot", "application/vnd.ms-fontobject"},
    {"eps", "application/postscript"},
    {"epub", "application/epub+zip"},
    {"flac", "audio/flac"},
    {"flv", "video/x-flv"},
    {"geojson", "application/geo+json"},
    {"gif", "image/gif"},
    {"glb", "model/gltf-binary"},
    {"gltf", "model/gltf+json"},
    {"gz", "application/x-gzip"},
    {"h", "text/plain"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"htc", "text/x-component"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar"},
    {"jar", "application/java-archive"},
    {"jfif", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"jsx", "text/javascript"},
    {"jxl", "image/jxl"},
    {"kml", "application/vnd.google-earth.kml+xml"},
    {"kmz", "application/vnd.google-earth.kmz"},
    {"log", "text/plain"},
    {"m3u", "audio/x-mpegurl"},
    {"m3u8", "application/vnd.apple.mpegurl"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/x-m4v"},
    {"manifest", "text/cache-manifest"},
    {"map", "text/plain"},
    {"markdown", "text/markdown"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mjs", "application/javascript"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/ogg"},
    {"otf", "application/font-sfnt"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"ps", "application/postscript"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"rar", "application/x-rar-compressed"},
    {"rdf", "application/rdf+xml"},
    {"rss", "application/rss+xml"},
    {"rtf", "application/rtf"},
    {"sh", "application/x-sh"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"swf", "application/x-shockwave-flash"},
    {"tar", "application/x-tar"},
    {"tgz", "application/x-compressed"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"toml", "application/toml"},
    {"ts", "video/vnd.dlna.mpeg-tts"},
    {"tsv", "text/tab-separated-values"},
    {"ttc", "font/collection"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"vcf", "text/x-vcard"},
    {"vtt", "text/vtt"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"wma", "audio/x-ms-wma"},
    {"wmv", "video/x-ms-wmv"},
    {"woff", "application/font-woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"xsl", "text/xml"},
    {"xslt", "application/xslt+xml"},
    {"yaml", "application/x-yaml"},
    {"yml", "application/x-yaml"},
    {"zip", "application/zip"},
});

// Runs at compile time: an entry added out of place, such as "mp4" before "mp3", fails the build
// instead of silently making lower_bound miss entries. Keys compare in byte order, so digits sort
// before letters, which is why "3g2" and "7z" come first.
static_assert(std::ranges::is_sorted(kTable, {}, &std::pair<std::string_view, std::string_view>::first));

}  // namespace

// Takes the extension without its dot. An empty one sorts before every key, so lower_bound lands
// on "3g2", which does not match, and the answer is kOctetStream.
std::string_view media_type_for_extension(std::string_view extension) {
  // Lowered into a copy because every table key is lower case: "JPG" becomes "jpg" and finds
  // image/jpeg.
  const std::string key = ascii_lower(extension);
  // Finds the first entry whose extension is not less than the key. A prefix does not count: "jp"
  // lands on "jpe", which differs, so it falls through to kOctetStream.
  auto it = std::ranges::lower_bound(kTable, std::string_view(key), {},
                                     &std::pair<std::string_view, std::string_view>::first);
  // Both tests are needed: a key past the last entry, such as "zzz", gives end(), and any other
  // miss lands on a neighbouring entry.
  if (it == kTable.end() || it->first != key) return kOctetStream;
  // The view points into the static table, so callers may keep it for the life of the program.
  return it->second;
}

std::string_view media_type_for_file_name(std::string_view name) {
  // The last dot decides: "archive.tar.gz" looks up "gz" and gives application/x-gzip.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return kOctetStream;
  // A trailing dot leaves an empty extension and so kOctetStream, while ".bashrc" looks up
  // "bashrc".
  return media_type_for_extension(name.substr(dot + 1));
}

}  // namespace vorn
