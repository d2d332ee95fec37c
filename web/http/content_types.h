// Content types by the extension of a request path, and which of them are
// pictures (a missing picture is answered with "missing.gif").
#pragma once

#include <string_view>

namespace kestrune::web {

// The type of the text after the last "." of the path's final component
// (without case; "htm…" and "css…" match on their first three letters); any
// other extension, or none, is "text/html".
std::string_view content_type_for(std::string_view path);

bool is_picture_type(std::string_view content_type);

}  // namespace kestrune::web
