// Rights keywords and DN pattern matching for the users of "user.dat".
#include "ldap/service/rights.h"

#include <optional>

#include "foundation/log.h"
#include "foundation/strings.h"
#include "store/dn.h"

namespace kestrune::ldap {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

struct Keyword {
  std::string_view word;
  int bits;
};

constexpr Keyword kKeywords[] = {
    {"ALL", kRightAll},       {"SEARCH", kRightSearch}, {"ADD", kRightAdd},
    {"DEL", kRightDel},       {"MODIFY", kRightModify}, {"MODRN", kRightModrn},
    {"EXTENDED", kRightExtended},
};

constexpr std::string_view kHiddenWord = "HIDDEN";
constexpr std::string_view kAdminWord = "ADMIN";

// "HIDDEN" then an optional blank run and a decimal 0..255; -1 when the
// token is not a valid hidden level (an out-of-range level would spill into
// bits that mean something else, so it grants nothing).
int parse_hidden(std::string_view token) {
  if (token.size() < kHiddenWord.size() || !foundation::equals_ignore_case(token.substr(0, kHiddenWord.size()), kHiddenWord)) {
    return -1;
  }
  std::string_view number = trim_blanks(token.substr(kHiddenWord.size()));
  if (number.empty()) return 0;
  int level = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return -1;
    level = level * 10 + (c - '0');
    if (level > kHiddenMax) return -1;
  }
  return level;
}

}  // namespace

int parse_rights(std::string_view field, int* admin) {
  int bits = 0;
  int hidden = 0;
  while (!field.empty()) {
    size_t comma = field.find(',');
    std::string_view token = trim_blanks(field.substr(0, comma));
    field = comma == std::string_view::npos ? std::string_view{} : field.substr(comma + 1);
    if (token.empty()) continue;
    bool known = false;
    for (const Keyword& keyword : kKeywords) {
      if (foundation::equals_ignore_case(token, keyword.word)) {
        bits |= keyword.bits;
        known = true;
        break;
      }
    }
    if (known) continue;
    if (foundation::equals_ignore_case(token, kAdminWord)) {
      if (admin != nullptr) *admin = 1;
      continue;
    }
    int level = parse_hidden(token);
    if (level >= 0) {
      if (level > hidden) hidden = level;
      continue;
    }
    foundation::log_debug("SECURITY: Unknown right '%.*s' ignored", static_cast<int>(token.size()), token.data());
  }
  return bits | (hidden << kHiddenShift);
}

std::string dn_rights_key(std::string_view dn) {
  if (std::optional<std::string> normal = store::dn_normal_form(dn)) return store::dn_key(*normal);
  return foundation::lower_copy(trim_blanks(dn));
}

bool dn_pattern_matches(std::string_view pattern, std::string_view dn) {
  const std::string text = dn_rights_key(dn);
  std::string_view raw = trim_blanks(pattern);
  if (raw.empty() || raw.front() != '*') return foundation::wildcard_match(text, dn_rights_key(raw));
  raw = trim_blanks(raw.substr(1));
  if (raw.empty()) return true;
  // The marker and its comma are taken off before the rest is normalised:
  // "*" and "" are no RDNs, and the rest must take the DN's own form.
  const bool from_comma = raw.front() == ',';
  if (from_comma) raw.remove_prefix(1);
  const std::string rest = dn_rights_key(raw);
  if (rest.empty()) return false;
  if (rest.find_first_of("*?") == std::string::npos) return store::dn_is_under(text, rest, !from_comma);
  if (!from_comma && foundation::wildcard_match(text, rest)) return true;
  std::string_view suffix = text;
  for (std::size_t at = store::dn_first_separator(suffix); at != std::string_view::npos;
       at = store::dn_first_separator(suffix)) {
    suffix.remove_prefix(at + 1);
    if (foundation::wildcard_match(suffix, rest)) return true;
  }
  return false;
}

}  // namespace kestrune::ldap
