// Reading back uploaded files; see upload_file.h.
#include "web/forms/upload_file.h"

#include <fstream>

#include "foundation/file_utils.h"

namespace kestrune::web {

// Splits an uploaded file into header and content. read_upload_content takes the offset from
// read_upload_header, then reads the whole file and cuts there. The eof test rejects a content
// type line that lacks its LF.
std::optional<UploadHeader> read_upload_header(const std::string& path) {
  std::ifstream input(path, std::ios::binary);
  UploadHeader header;
  if (!std::getline(input, header.file_name) || !std::getline(input, header.content_type) || input.eof()) {
    return std::nullopt;
  }
  // Adds the two LFs that getline removed: "a.txt" and "text/plain" give 5 + 10 + 2 = 17.
  header.content_offset = header.file_name.size() + header.content_type.size() + 2;
  return header;
}

std::optional<std::string> read_upload_content(const std::string& path) {
  const std::optional<UploadHeader> header = read_upload_header(path);
  std::string bytes;
  if (!header || !foundation::read_file(path, bytes) || bytes.size() < header->content_offset) return std::nullopt;
  bytes.erase(0, header->content_offset);
  if (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
  return bytes;
}

}  // namespace kestrune::web
