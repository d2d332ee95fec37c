// DN normal form and RDN-boundary operations; see dn.h.
#include "store/dn.h"

#include <cstdio>

#include "foundation/strings.h"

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

std::optional<std::string> dn_normal_form(std::string_view dn) {
  std::string out;
  std::size_t i = 0;
  while (i < dn.size() && is_blank(dn[i])) ++i;
  if (i == dn.size()) return out;
  bool first = true;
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
    // Value: up to an unquoted, unescaped ",".
    std::string value;
    bool quoted = false;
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
      value.push_back(c);
      if (quoted || !is_blank(c)) kept = value.size();
      ++i;
    }
    value.resize(kept);

    if (!first) out.push_back(',');
    first = false;
    out.append(type);
    out.push_back('=');
    bool escape = false;
    for (unsigned char c : value) escape = escape || needs_escape(c);
    if (!escape) {
      std::size_t begin = 0;
      std::size_t end = value.size();
      while (begin < end && is_blank(value[begin])) ++begin;
      while (end > begin && is_blank(value[end - 1])) --end;
      out.append(value, begin, end - begin);
    } else {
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
    if (i >= dn.size()) break;
    ++i;  // the separating comma
  }
  return out;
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

std::string dn_key(std::string_view dn) { return foundation::lower_copy(dn); }

bool dn_equal(std::string_view a, std::string_view b) { return foundation::equals_ignore_case(a, b); }

bool dn_is_under(std::string_view dn, std::string_view ancestor, bool or_self) {
  if (dn.size() == ancestor.size()) return or_self && dn_equal(dn, ancestor);
  if (ancestor.empty()) return true;
  if (dn.size() < ancestor.size() + 2) return false;
  std::size_t at = dn.size() - ancestor.size() - 1;
  if (!dn_equal(dn.substr(at + 1), ancestor)) return false;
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

std::optional<RdnParts> rdn_parts(std::string_view rdn) {
  std::size_t equals = rdn.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  auto normal = dn_normal_form(rdn);
  if (!normal) return std::nullopt;
  std::string_view text = *normal;
  equals = text.find('=');
  RdnParts parts;
  parts.type = std::string(text.substr(0, equals));
  std::string_view value = text.substr(equals + 1);
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      int high = hex_digit(value[i + 1]);
      int low = i + 2 < value.size() ? hex_digit(value[i + 2]) : -1;
      if (high >= 0 && low >= 0) {
        parts.value.push_back(static_cast<char>(high * 16 + low));
        i += 2;
      } else {
        parts.value.push_back(value[++i]);
      }
    } else {
      parts.value.push_back(value[i]);
    }
  }
  return parts;
}

}  // namespace kestrune::store
