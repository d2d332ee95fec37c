// The text escapes of the web pages, shared by the template functions and the
// page handlers. The one idea: every value that reaches a page from outside
// (entries, form fields, logs, peers) passes through exactly one of these for
// the context it lands in: HTML text, a double-quoted attribute, a script
// string, a script identifier, a link, a WML card or the page editor.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::web {

// & < > " ' become "&amp;", "&lt;", "&gt;", "&#34;", "&#39;"; bytes above 127
// are copied. With `remove_breaks` every CR and LF is dropped afterwards.
std::string html_escape(std::string_view text, bool remove_breaks);
// & < > only: for log lines and peer text shown in a <pre> block.
std::string raw_text_escape(std::string_view text);
// "&" becomes "&amp;" unless it begins "&lt;", "&gt;" (any case) or a
// reference "&#" + two characters + ";".
std::string ampersand_escape(std::string_view text);
// WML text: ampersand escape, markup characters as entities, then the
// character pass (controls to "#", "$" doubled, "'" as "&apos;", braces,
// bar and DEL as "&#N;").
std::string wml_escape(std::string_view text, bool remove_breaks);
// WML markup form: "<br>" to "<br/>", <pre> tags dropped, then the character
// pass; no entity escape (the text is markup already).
std::string wml_markup(std::string_view text, bool remove_breaks);
// A JavaScript string literal's body: \ " ' escaped, LF as "\n".
std::string script_string_escape(std::string_view text);
// A script identifier: punctuation and blanks become "_" + two hex digits;
// at most 1023 characters.
std::string identifier_escape(std::string_view text);
// A link part: the link escape of the toolkit, with escape characters of the
// text dropped first so a value cannot open an unescaped run.
std::string url_encode(std::string_view text);
// The page editor's script string: a whole document keeps its markup;
// anything else is HTML-escaped with each LF as "\n<br>".
std::string editor_escape(std::string_view text);

}  // namespace kestrune::web
