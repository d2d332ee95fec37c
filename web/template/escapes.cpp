// Escapes for the contexts a value can land in on a page. The HTML escape
// covers & and ' as well as " < >: values end up in text and in attributes,
// and an unescaped & or ' lets a value end an attribute or forge an entity.
// No byte run is exempt: a run marked as double-byte text by an escape byte
// would otherwise let any form field write raw markup.
#include "web/template/escapes.h"

#include <cstdio>

#include "foundation/strings.h"

namespace kestrune::web {

namespace {

// Each byte either stays or becomes the text `replace` gives for it.
template <typename Replace>
std::string map_bytes(std::string_view text, Replace replace) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (const char* replacement = replace(c)) out += replacement;
    else out.push_back(c);
  }
  return out;
}

std::string without_breaks(std::string text) {
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  return text;
}

const char* markup_entity(char c) {
  switch (c) {
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '&': return "&amp;";
    default: return nullptr;
  }
}

const char* html_entity(char c) {
  switch (c) {
    case '"': return "&#34;";
    case '\'': return "&#39;";
    default: return markup_entity(c);
  }
}

// The markup characters of a WML card, before the character pass; & is left
// to the ampersand escape that runs first.
const char* wml_entity(char c) {
  switch (c) {
    case '"': return "&quot;";
    case '&': return nullptr;
    default: return markup_entity(c);
  }
}

const char* script_escape(char c) {
  switch (c) {
    case '\\': return "\\\\";
    case '"': return "\\\"";
    case '\'': return "\\'";
    case '\n': return "\\n";
    default: return nullptr;
  }
}

std::string wml_character_pass(std::string_view text, bool remove_breaks) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    const auto code = static_cast<unsigned char>(c);
    if ((code >= 1 && code <= 8) || code == 11 || code == 12 || (code >= 14 && code <= 31)) {
      out.push_back('#');
    } else if (c == '"') {
      out += "&quot;";
    } else if (c == '$') {
      out += "$$";
    } else if (c == '\'') {
      out += "&apos;";
    } else if (c == '{' || c == '}' || c == '|' || code == 127) {
      out += "&#" + std::to_string(code) + ";";
    } else {
      out.push_back(c);
    }
  }
  return remove_breaks ? without_breaks(std::move(out)) : out;
}

}  // namespace

std::string html_escape(std::string_view text, bool remove_breaks) {
  std::string out = map_bytes(text, html_entity);
  return remove_breaks ? without_breaks(std::move(out)) : out;
}

std::string raw_text_escape(std::string_view text) {
  return map_bytes(text, markup_entity);
}

std::string ampersand_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    const std::string_view rest = text.substr(i);
    const bool entity = foundation::compare_bounded_ignore_case(rest, "&lt;", 4) == 0 ||
                        foundation::compare_bounded_ignore_case(rest, "&gt;", 4) == 0 ||
                        (rest.size() >= 5 && rest[1] == '#' && rest[4] == ';');
    out += entity ? "&" : "&amp;";
  }
  return out;
}

std::string wml_escape(std::string_view text, bool remove_breaks) {
  return wml_character_pass(map_bytes(ampersand_escape(text), wml_entity), remove_breaks);
}

std::string wml_markup(std::string_view text, bool remove_breaks) {
  std::string markup = foundation::find_replace(text, "<br>", "<br/>");
  markup = foundation::find_replace(markup, "<pre>", "");
  markup = foundation::find_replace(markup, "</pre>", "");
  return wml_character_pass(markup, remove_breaks);
}

std::string script_string_escape(std::string_view text) {
  return map_bytes(text, script_escape);
}

std::string identifier_escape(std::string_view text) {
  static constexpr std::string_view kEscaped = " +!<>|()=:;/\"'&%*.,_?@^{}[]\\\n\r-";
  constexpr std::size_t kLimit = 1023;
  std::string out;
  for (char c : text) {
    if (kEscaped.find(c) != std::string_view::npos) {
      // Two hex digits always: a blank-padded code ("_ a" for a line feed)
      // would put a space inside the identifier.
      char code[8];
      std::snprintf(code, sizeof code, "_%02x", static_cast<unsigned char>(c));
      out += code;
    } else {
      out.push_back(c);
    }
    if (out.size() >= kLimit) {
      out.resize(kLimit);
      break;
    }
  }
  return out;
}

std::string url_encode(std::string_view text) { return foundation::link_escape_outside(text); }

std::string editor_escape(std::string_view text) {
  const bool document = foundation::find_ignore_case(text, "<html>") != std::string_view::npos ||
                        foundation::find_ignore_case(text, "<!DOCTYPE") != std::string_view::npos;
  std::string out;
  if (document) {
    for (char c : text) {
      if (c == '"') out += "\\\"";
      else if (c == '\n') out += "\\n";
      else if (c != '\r') out.push_back(c);
    }
    return out;
  }
  for (char c : html_escape(text, false)) {
    if (c == '\n') out += "\\n<br>";
    else if (c != '\r') out.push_back(c);
  }
  return out;
}

}  // namespace kestrune::web
