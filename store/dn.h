// Distinguished names as the store handles them: the one normal form every
// DN is brought to before it is stored, looked up or checked for rights, and
// the RDN-boundary operations (parent, ancestry, suffix swap) built on it.
//
// The one idea: a DN is split only at commas that are not escaped, so a
// value holding "\," can never be taken for two RDNs, and ancestry is decided
// at RDN boundaries on whole DNs, never by substring.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::store {

// One attribute value assertion of an RDN: its type as written and its
// value decoded (escapes and quotes resolved).
struct Ava {
  std::string type;
  std::string value;
};

// The RDNs of a DN, each with its AVAs ("cn=a+sn=b" is one RDN of two),
// the AVAs of a multi-valued RDN sorted by their comparison form so that
// either order names the same entry. A "+" starts a new AVA only when a
// type and "=" follow it; otherwise it belongs to the value. Nothing when
// an RDN has no "=".
std::optional<std::vector<std::vector<Ava>>> dn_parse(std::string_view dn);

// DN normal form: blanks and tabs around RDNs and after "=" dropped, quotes
// removed, "\XX" and "\c" escapes decoded, and each value written plainly
// when it holds none of + , ; < > \ and no control octet, else with those
// characters backslash-escaped and every octet that is not a letter, digit,
// punctuation or blank as "\XX". Letter case is kept. Nothing when an RDN has
// no "=". Control octets (below 0x20, and 0x7F) always force the escaped
// form, so the DN acted on is the DN whose rights were checked.
std::optional<std::string> dn_normal_form(std::string_view dn);

// The RDNs of a DN (normal form or not), split at commas that are neither
// escaped nor inside double quotes; blanks around each RDN are kept.
std::vector<std::string_view> dn_split(std::string_view dn);

// Position of the first RDN-separating comma, or npos.
std::size_t dn_first_separator(std::string_view dn);

// The first RDN, and the parent (everything after the first separating
// comma, empty for a single-RDN DN).
std::string_view dn_first_rdn(std::string_view dn);
std::string_view dn_parent(std::string_view dn);

// Lookup key of a DN in normal form: types lowered and each value in its
// RFC 4518 case-ignore prepared form (NFKC, case folded, inner blank runs as
// one), so "cn=ZOË  Ångström" and "cn=zoë ångström" are one DN. The key
// of a key is itself.
std::string dn_key(std::string_view dn);

// Same key (or the same text without regard to ASCII case).
bool dn_equal(std::string_view a, std::string_view b);

// True when `dn` lies below `ancestor` at an RDN boundary ("cn=a,ou=x" is
// below "ou=x", "cn=a,xou=x" is not); with `or_self` the DN itself counts.
// Both in normal form; letter case ignored.
bool dn_is_under(std::string_view dn, std::string_view ancestor, bool or_self);

// `dn` with its suffix `old_suffix` (an ancestor or the DN itself) replaced by
// `new_suffix`. Nothing when `dn` does not lie under `old_suffix`.
std::optional<std::string> dn_replace_suffix(std::string_view dn, std::string_view old_suffix,
                                             std::string_view new_suffix);

// Type and decoded value of one RDN (its first AVA) of a DN ("cn=a\,b" gives cn
// and "a,b"). Nothing without "=".
struct RdnParts {
  std::string type;
  std::string value;
};
std::optional<RdnParts> rdn_parts(std::string_view rdn);

// Every AVA of one RDN ("cn=a+sn=b" gives two). Nothing without "=".
std::optional<std::vector<Ava>> rdn_avas(std::string_view rdn);

}  // namespace kestrune::store
