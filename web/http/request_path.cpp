// The page path pipeline and the cache-tag rewrite.
#include "web/http/request_path.h"

#include <algorithm>

#include "foundation/strings.h"
#include "web/http/content_types.h"

namespace kestrune::web {
namespace {

// Turns a request path into a page name in backslash form, and that name into a file path.
// resolve_page_path runs first; set_file later passes its result through strip_cache_tag and
// file_path_of.
bool has_extension(std::string_view path) {
  std::size_t folder = path.rfind('\\');
  std::string_view name = folder == std::string_view::npos ? path : path.substr(folder + 1);
  return name.find('.') != std::string_view::npos;
}

void remove_parent_steps(std::string& path) {
  // The step is cut out, not resolved: "\a\..\b.htm" becomes "\a\b.htm", not "\b.htm". Each round
  // shortens the path, so the loop ends.
  for (std::size_t at = path.find(".."); at != std::string::npos; at = path.find("..")) {
    std::size_t end = at + 2;
    while (end < path.size() && (path[end] == ' ' || path[end] == '\\')) ++end;
    path.erase(at, end - at);
  }
}

}  // namespace

PagePath resolve_page_path(std::string_view request_path) {
  std::string path(request_path.substr(0, 512));
  // A path of 201 characters is emptied here and ends as "\index.htm" below, having no extension.
  if (path.size() > kMaxPagePath) path.clear();
  // A NUL would cut the name short where the file is opened.
  path.erase(std::remove(path.begin(), path.end(), '\0'), path.end());
  // Must precede the steps below, which look for backslashes only.
  std::replace(path.begin(), path.end(), '/', '\\');
  if (!path.empty() && path.back() == '\\') path += "index.htm";
  remove_parent_steps(path);
  PagePath out;
  if (!has_extension(path)) {
    path += "\\index.htm";
    out.content_type = "text/html";
  } else {
    out.content_type = content_type_for(path);
  }
  out.path = std::move(path);
  return out;
}

std::string strip_cache_tag(std::string_view path, bool& cached) {
  static constexpr std::string_view kTag = "-cached-";
  std::size_t at = foundation::find_ignore_case(path, kTag);
  cached = at != std::string_view::npos;
  if (!cached) return std::string(path);
  std::size_t slash = path.find('\\', at + kTag.size());
  // With no backslash after the tag the path stays whole, yet `cached` remains true.
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(path.substr(0, at)) + std::string(path.substr(slash + 1));
}

std::string file_path_of(std::string_view base_directory, std::string_view path) {
  std::string relative(path);
  std::replace(relative.begin(), relative.end(), '\\', '/');
  std::size_t skip = relative.find_first_not_of('/');
  relative.erase(0, skip == std::string::npos ? relative.size() : skip);
  std::string base(base_directory);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // An empty base yields a relative name, which the template expansion relies on.
  if (base.empty()) return relative;
  return base + "/" + relative;
}

}  // namespace kestrune::web
