// The setup pages' text rewrites on any bytes: the units of a settings file
// give the text back, masking and unmasking a raw editor's text gives the
// file back, the browser's CR LF line ends map back to the file's, and a
// keyed rewrite is stable (doing it again changes nothing) with each new
// line written once.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/admin/keyed_rewrite.h"
#include "web/admin/raw_editor_text.h"

namespace {

using namespace kestrune::web;

// Names the failed property before aborting, so a corpus file that breaks
// one says which.
#define check(ok)                                                     \
  do {                                                                \
    if (!(ok)) {                                                      \
      std::fprintf(stderr, "property failed at line %d\n", __LINE__); \
      std::abort();                                                   \
    }                                                                 \
  } while (0)

// The text as a browser's text area sends it: every line ended by CR LF.
std::string as_browser_sends(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      out += text.substr(at);
      break;
    }
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += line;
    out += "\r\n";
    at = end + 1;
  }
  return out;
}

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string joined;
  for (const SettingsUnit& unit : settings_units(text)) joined += unit.text;
  check(joined == text);

  std::string back, error;
  check(unmasked_settings_text(masked_settings_text(text), text, back, error) && back == text);
  check(unmasked_users_text(masked_users_text(text), text, back, error) && back == text);
  check(line_ends_like(as_browser_sends(text), text) == text);

  const std::vector<KeyedGroup> groups = {{{"zq_key"}, {"zq_key new value"}},
                                          {{"zq_two", "zq_three"}, {"zq_two a", "zq_three b"}}};
  const std::string once = keyed_rewrite(text, groups);
  check(keyed_rewrite(once, groups) == once);
  if (text.find("zq_") == std::string_view::npos) {
    check(count(once, "zq_key new value\r\n") == 1);
    check(count(once, "zq_three b\r\n") == 1);
  }
  return 0;
}
