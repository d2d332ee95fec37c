// DN normal form and RDN-boundary operations; see dn.h.
#include "store/dn.h"

#include <algorithm>
#include <cstdio>

#include "foundation/strings.h"
#include "schema/string_prep.h"

namespace kestrune::store {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_punct(unsigned char c) { return c > 0x20 && c < 0x7F && !is_alnum(c); }

// Characters whose presence makes the escaped form necessary; '"' joins the
// list so that the normal form of a normal form is itself.
bool needs_escape(unsigned char c) {
  switch (c) {
    case '+': case ',': case ';': case '<': case '>': case '\\': case '"':
      return true;
    default:
      return is_control(c);
  }
}

// Separator positions: commas outside quotes and not escaped.
std::vector<std::size_t> separators(std::string_view dn) {
  std::vector<std::size_t> out;
  bool quoted = false;
  for (std::size_t i = 0; i < dn.size(); ++i) {
    char c = dn[i];
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      out.push_back(i);
    }
  }
  return out;
}

void append_hex(std::string& out, unsigned char c) {
  char buffer[4];
  std::snprintf(buffer, sizeof buffer, "\\%2.2X", c);
  out += buffer;
}

}  // namespace

namespace {

bool is_type_char(char c) { return is_alnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == ';'; }

// True when the text at `at` (after a "+") starts another attribute value
// assertion: an attribute type, blanks, then "=". A "+" that is not
// followed by one is part of the value, as it always was.
bool starts_ava(std::string_view dn, std::size_t at) {
  while (at < dn.size() && is_blank(dn[at])) ++at;
  std::size_t begin = at;
  while (at < dn.size() && is_type_char(dn[at])) ++at;
  if (at == begin) return false;
  while (at < dn.size() && is_blank(dn[at])) ++at;
  return at < dn.size() && dn[at] == '=';
}

void write_value(std::string& out, const std::string& value) {
  bool escape = false;
  for (unsigned char c : value) escape = escape || needs_escape(c);
  if (!escape) {
    std::size_t begin = 0;
    std::size_t end = value.size();
    while (begin < end && is_blank(value[begin])) ++begin;
    while (end > begin && is_blank(value[end - 1])) --end;
    out.append(value, begin, end - begin);
    return;
  }
  for (std::size_t k = 0; k < value.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(value[k]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '>') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && (k == 0 || k + 1 == value.size())) {
      append_hex(out, c);  // a blank at either end would be cut when read again
    } else if (is_alnum(c) || is_punct(c) || c == ' ') {
      out.push_back(static_cast<char>(c));
    } else {
      append_hex(out, c);
    }
  }
}

// The comparison form of one value: RFC 4518 case-ignore preparation.
std::string value_key(std::string_view value) {
  return schema::string_prep(value, schema::PrepKind::kCaseIgnore);
}

std::string ava_key(const Ava& ava) { return foundation::lower_copy(ava.type) + "=" + value_key(ava.value); }

std::string write_dn(const std::vector<std::vector<Ava>>& rdns) {
  std::string out;
  for (std::size_t r = 0; r < rdns.size(); ++r) {
    if (r > 0) out.push_back(',');
    for (std::size_t a = 0; a < rdns[r].size(); ++a) {
      if (a > 0) out.push_back('+');
      out.append(rdns[r][a].type);
      out.push_back('=');
      write_value(out, rdns[r][a].value);
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::vector<Ava>>> dn_parse(std::string_view dn) {
  std::vector<std::vector<Ava>> rdns;
  std::size_t i = 0;
  while (i < dn.size() && is_blank(dn[i])) ++i;
  if (i == dn.size()) return rdns;
  rdns.emplace_back();
  while (true) {
    while (i < dn.size() && is_blank(dn[i])) ++i;
    // Type: up to "=".
    std::size_t type_start = i;
    while (i < dn.size() && dn[i] != '=' && dn[i] != ',') ++i;
    if (i >= dn.size() || dn[i] != '=') return std::nullopt;
    std::string_view type = dn.substr(type_start, i - type_start);
    while (!type.empty() && is_blank(type.back())) type.remove_suffix(1);
    if (type.empty()) return std::nullopt;
    ++i;
    while (i < dn.size() && is_blank(dn[i])) ++i;
    // Value: up to an unquoted, unescaped "," or a "+" that starts another AVA.
    std::string value;
    bool quoted = false;
    bool next_ava = false;
    std::size_t kept = 0;  // length of value up to its last character that was not an unquoted blank
    while (i < dn.size()) {
      char c = dn[i];
      if (c == '\\' && i + 1 < dn.size()) {
        int high = hex_digit(dn[i + 1]);
        int low = i + 2 < dn.size() ? hex_digit(dn[i + 2]) : -1;
        if (high >= 0 && low >= 0) {
          value.push_back(static_cast<char>(high * 16 + low));
          i += 3;
        } else {
          value.push_back(dn[i + 1]);
          i += 2;
        }
        kept = value.size();
        continue;
      }
      if (c == '"') {
        quoted = !quoted;
        ++i;
        continue;
      }
      if (c == ',' && !quoted) break;
      if (c == '+' && !quoted && starts_ava(dn, i + 1)) {
        next_ava = true;
        break;
      }
      value.push_back(c);
      if (quoted || !is_blank(c)) kept = value.size();
      ++i;
    }
    value.resize(kept);
    rdns.back().push_back(Ava{std::string(type), std::move(value)});
    if (i >= dn.size()) break;
    ++i;  // the separating comma or plus
    if (!next_ava) rdns.emplace_back();
  }
  // A multi-valued RDN names one entry whatever the order of its AVAs
  // (RFC 4514 2.2): they are kept sorted by their comparison form.
  for (std::vector<Ava>& rdn : rdns) {
    if (rdn.size() < 2) continue;
    // Only AVAs a later "+" can start may move: a first type outside the
    // type characters, written after a "+", would read back as value text.
    const bool movable = std::all_of(rdn.begin(), rdn.end(), [](const Ava& ava) {
      return std::all_of(ava.type.begin(), ava.type.end(), is_type_char);
    });
    if (!movable) continue;
    std::stable_sort(rdn.begin(), rdn.end(), [](const Ava& a, const Ava& b) { return ava_key(a) < ava_key(b); });
  }
  return rdns;
}

std::optional<std::string> dn_normal_form(std::string_view dn) {
  auto rdns = dn_parse(dn);
  if (!rdns) return std::nullopt;
  return write_dn(*rdns);
}

std::vector<std::string_view> dn_split(std::string_view dn) {
  std::vector<std::string_view> out;
  if (dn.empty()) return out;
  std::size_t start = 0;
  for (std::size_t at : separators(dn)) {
    out.push_back(dn.substr(start, at - start));
    start = at + 1;
  }
  out.push_back(dn.substr(start));
  return out;
}

std::size_t dn_first_separator(std::string_view dn) {
  bool quoted = false;
  for (std::size_t i = 0; i < dn.size(); ++i) {
    char c = dn[i];
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      return i;
    }
  }
  return std::string_view::npos;
}

std::string_view dn_first_rdn(std::string_view dn) {
  std::size_t at = dn_first_separator(dn);
  return at == std::string_view::npos ? dn : dn.substr(0, at);
}

std::string_view dn_parent(std::string_view dn) {
  std::size_t at = dn_first_separator(dn);
  return at == std::string_view::npos ? std::string_view() : dn.substr(at + 1);
}

std::string dn_key(std::string_view dn) {
  // Plain ASCII with single blanks prepares to its lower case: the common
  // case needs no parse.
  bool plain = schema::is_ascii_text(dn);
  for (std::size_t i = 0; plain && i < dn.size(); ++i) {
    const char c = dn[i];
    plain = c != '+' && c != '\\' && c != '"' && c != '\t' && !(c == ' ' && i + 1 < dn.size() && dn[i + 1] == ' ');
  }
  if (plain) return foundation::lower_copy(dn);
  auto rdns = dn_parse(dn);
  if (!rdns) return foundation::lower_copy(dn);
  for (std::vector<Ava>& rdn : *rdns) {
    for (Ava& ava : rdn) {
      ava.type = foundation::lower_copy(ava.type);
      ava.value = value_key(ava.value);
    }
  }
  return write_dn(*rdns);
}

bool dn_equal(std::string_view a, std::string_view b) {
  return foundation::equals_ignore_case(a, b) || dn_key(a) == dn_key(b);
}

bool dn_is_under(std::string_view dn_in, std::string_view ancestor_in, bool or_self) {
  if (ancestor_in.empty()) return or_self || !dn_in.empty();
  const std::string dn = dn_key(dn_in);
  const std::string ancestor = dn_key(ancestor_in);
  if (dn.size() == ancestor.size()) return or_self && dn == ancestor;
  if (dn.size() < ancestor.size() + 2) return false;
  std::size_t at = dn.size() - ancestor.size() - 1;
  if (dn.compare(at + 1, std::string::npos, ancestor) != 0) return false;
  for (std::size_t separator : separators(dn)) {
    if (separator == at) return true;
  }
  return false;
}

std::optional<std::string> dn_replace_suffix(std::string_view dn, std::string_view old_suffix,
                                             std::string_view new_suffix) {
  if (!dn_is_under(dn, old_suffix, true)) return std::nullopt;
  if (dn.size() == old_suffix.size()) return std::string(new_suffix);
  std::string out(dn.substr(0, dn.size() - old_suffix.size()));
  if (new_suffix.empty()) {
    out.pop_back();  // the comma that joined the old suffix
  } else if (old_suffix.empty()) {
    out += ",";
    out += new_suffix;
  } else {
    out += new_suffix;
  }
  return out;
}

std::optional<std::vector<Ava>> rdn_avas(std::string_view rdn) {
  auto rdns = dn_parse(rdn);
  if (!rdns || rdns->size() != 1) return std::nullopt;
  return std::move(rdns->front());
}

std::optional<RdnParts> rdn_parts(std::string_view rdn) {
  if (rdn.find('=') == std::string_view::npos) return std::nullopt;
  auto rdns = dn_parse(rdn);
  if (!rdns || rdns->empty() || rdns->front().empty()) return std::nullopt;
  const Ava& first = rdns->front().front();
  return RdnParts{first.type, first.value};
}

}  // namespace kestrune::store
