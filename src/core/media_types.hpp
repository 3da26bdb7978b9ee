#pragma once
// Media types by file-name extension, for answers that serve files (the
// preview) and parts that upload them (publishing). A fixed table built in.
#include <string_view>

namespace vorn {

inline constexpr std::string_view kOctetStream = "application/octet-stream";

// The media type for an extension (without the dot, any letter case);
// kOctetStream for an unknown or empty one.
std::string_view media_type_for_extension(std::string_view extension);

// The media type for a file name by the part after its last "."; a name
// without one is kOctetStream.
std::string_view media_type_for_file_name(std::string_view name);

}  // namespace vorn
