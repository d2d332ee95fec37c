// Rights keywords and DN pattern matching for the users of "user.dat".
#include "ldap/service/rights.h"

#include "foundation/log.h"
#include "foundation/strings.h"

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

std::string dn_normal_form(std::string_view dn) {
  std::string out;
  out.reserve(dn.size());
  size_t kept = 0;          // output up to here holds escaped text that no trim may remove
  bool skip_blanks = true;  // at the start and right after a separator
  bool escaped = false;
  for (char c : dn) {
    if (escaped) {
      out.push_back(foundation::ascii_lower(c));
      kept = out.size();
      escaped = false;
      continue;
    }
    if (c == '\\') {
      out.push_back(c);
      kept = out.size();
      escaped = true;
      skip_blanks = false;
      continue;
    }
    if (c == ' ' && skip_blanks) continue;
    if (c == ',') {
      while (out.size() > kept && out.back() == ' ') out.pop_back();
      out.push_back(c);
      skip_blanks = true;
      continue;
    }
    skip_blanks = false;
    out.push_back(foundation::ascii_lower(c));
  }
  while (out.size() > kept && out.back() == ' ') out.pop_back();
  return out;
}

bool dn_pattern_matches(std::string_view pattern, std::string_view dn) {
  const std::string normal_pattern = dn_normal_form(pattern);
  const std::string normal_dn = dn_normal_form(dn);
  if (normal_pattern.empty() || normal_pattern.front() != '*') {
    return foundation::wildcard_match(normal_dn, normal_pattern);
  }
  const std::string_view rest = std::string_view(normal_pattern).substr(1);
  if (rest.empty()) return true;
  const bool from_comma = rest.front() == ',';
  const std::string_view text = normal_dn;
  if (!from_comma && foundation::wildcard_match(text, rest)) return true;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (escaped) {
      escaped = false;
      continue;
    }
    if (text[i] == '\\') {
      escaped = true;
      continue;
    }
    if (text[i] != ',') continue;
    if (foundation::wildcard_match(text.substr(from_comma ? i : i + 1), rest)) return true;
  }
  return false;
}

}  // namespace kestrune::ldap
