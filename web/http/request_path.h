// The path pipeline of page requests: from the request target's path to the
// file it names below a base folder, and the "-cached-" picture URLs.
//
// The one idea: the pipeline works on the backslash form of the path ("/"
// becomes "\"), as the page names, templates and logs have always shown it;
// only file_path_of turns it back into "/" at the file system's edge.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::web {

// Paths longer than this are served as the root page.
inline constexpr std::size_t kMaxPagePath = 200;
// Pictures under "-cached-" carry this max-age (ten years).
inline constexpr int kCachedAge = 315360000;

struct PagePath {
  std::string path;               // backslash form, never holding ".."
  std::string_view content_type;  // by the extension table
};

// Steps of the page handler: the 200-character cap, "/" to "\", "index.htm"
// for a folder or a name without extension, ".." removal (with the blanks
// and backslashes after it), and the content type.
PagePath resolve_page_path(std::string_view request_path);

// A path holding "-cached-" (without case) loses the cache tag folder after
// it ("rbimg\-cached-kestrune20e1\tree.gif" is "rbimg\tree.gif"); `cached`
// tells whether it held one.
std::string strip_cache_tag(std::string_view path, bool& cached);

// The base folder joined with the backslash-form path, one "/" between them.
std::string file_path_of(std::string_view base_directory, std::string_view path);

}  // namespace kestrune::web
