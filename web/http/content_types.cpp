// The extension table of the HTTP server.
#include "web/http/content_types.h"

#include "foundation/strings.h"

namespace kestrune::web {
namespace {

// Maps a request path to a content type by scanning a table of extensions from the top, where the
// first matching row wins and text/html is the fallback. The picture test works on the type
// string, not on the path, so a picture type added to the first table must be added to the second
// as well.
struct TypeRow {
  std::string_view extension;
  bool prefix;  // matches every extension that begins with it
  std::string_view type;
};

constexpr TypeRow kTypes[] = {
    {"htm", true, "text/html"},
    {"css", true, "text/css"},
    {"js", false, "text/javascript"},
    {"txt", false, "text/plain"},
    {"sgml", false, "text/sgml"},
    {"xml", false, "application/xml"},
    {"wml", false, "text/vnd.wap.wml"},
    {"wap", false, "text/vnd.wap.wml"},
    {"exe", false, "application/octet-stream"},
    {"doc", false, "application/octet-stream"},
    {"xls", false, "application/octet-stream"},
    {"com", false, "application/octet-stream"},
    {"zip", false, "application/x-zip-compressed"},
    {"jnlp", false, "application/x-java-jnlp-file"},
    {"jar", false, "application/java-archive"},
    {"gif", false, "image/gif"},
    {"jpg", false, "image/jpeg"},
    {"jpeg", false, "image/jpeg"},
    {"png", false, "image/png"},
    {"bmp", false, "image/x-xbitmap"},
};

constexpr std::string_view kPictureTypes[] = {"image/gif", "image/jpeg", "image/png", "image/x-xbitmap"};

}  // namespace

std::string_view content_type_for(std::string_view path) {
  // The folders go first, so the dot in "/v1.2/readme" is not taken for the start of an extension.
  std::size_t folder = path.find_last_of("/\\");
  std::string_view name = folder == std::string_view::npos ? path : path.substr(folder + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  std::string_view extension = name.substr(dot + 1);
  for (const TypeRow& row : kTypes) {
    // A prefix row shortens the extension first: "html" becomes "htm" and matches. An exact row
    // compares all of it, so "json" does not match "js".
    std::string_view compared = row.prefix ? extension.substr(0, row.extension.size()) : extension;
    if (foundation::equals_ignore_case(compared, row.extension)) return row.type;
  }
  return "text/html";
}

bool is_picture_type(std::string_view content_type) {
  for (std::string_view type : kPictureTypes) {
    if (foundation::equals_ignore_case(type, content_type)) return true;
  }
  return false;
}

}  // namespace kestrune::web
