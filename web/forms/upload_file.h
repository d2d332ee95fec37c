// Reading back an uploaded file written by the multipart decoder: the
// client's file name, LF, the content type, LF, then the content as
// LF-ended lines. The commands that take uploads read them through here, so
// none of them mistakes the two header lines for content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrune::web {

struct UploadHeader {
  std::string file_name;  // as the client named it, without its folder
  std::string content_type;
  std::uint64_t content_offset = 0;  // where the content starts in the file
};

// The header of the upload at `path`; none when the file cannot be read or
// lacks its two header lines.
std::optional<UploadHeader> read_upload_header(const std::string& path);

// The content of the upload at `path`, without the LF that the format puts
// after its last line; none when it cannot be read.
std::optional<std::string> read_upload_content(const std::string& path);

}  // namespace kestrune::web
