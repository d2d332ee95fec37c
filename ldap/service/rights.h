// Access rights: the rights bits, the keyword list of a "user.dat" line, and
// the matching of DN patterns against DNs.
//
// The one idea: a rights pattern must never be slipped past by writing a DN
// differently. Both sides are compared in the store's DN normal form
// (store/dn.h) as its lookup key - the very form of the DN the store then
// acts on - and a pattern with a leading "*" matches only at RDN boundaries,
// so "*dc=x" covers "dc=x" and "cn=a,dc=x" but not "cn=a,xdc=x".
#pragma once

#include <string>
#include <string_view>

namespace kestrune::ldap {

// Operation bits of a rights int (bits 0 to 7).
inline constexpr int kRightSearch = 0x01;    // search and compare
inline constexpr int kRightAdd = 0x02;
inline constexpr int kRightDel = 0x04;
inline constexpr int kRightModify = 0x06;    // modify needs both ADD and DEL
inline constexpr int kRightModrn = 0x10;
inline constexpr int kRightExtended = 0x20;
inline constexpr int kRightAll = 0xFF;
// The hidden level (0 to 255) lives in bits 12 to 19.
inline constexpr int kHiddenShift = 12;
inline constexpr int kHiddenMax = 255;
inline constexpr int kHiddenMask = kHiddenMax << kHiddenShift;
// What an administrator from the settings gets on every DN.
inline constexpr int kRightsAdministrator = kRightAll | kHiddenMask;  // 0xFF0FF

inline int hidden_level(int rights) { return (rights & kHiddenMask) >> kHiddenShift; }

// Parses the rights field of a "user.dat" line: comma-separated keywords,
// each compared as a whole token without regard to case ("SMALL" grants
// nothing). Unknown tokens are ignored. Sets *admin to 1 when "ADMIN" is
// present (admin may be null).
int parse_rights(std::string_view field, int* admin);

// The form both sides of every rights comparison take: store::dn_key of
// store::dn_normal_form, so that "CN=A, DC=X" and "cn=a,dc=x" are one DN,
// exactly as the store sees them. Text that is no DN (a plain "user.dat"
// name, a pattern such as "*x") has no normal form; it is compared with its
// blanks at both ends cut and its ASCII letters lowered.
std::string dn_rights_key(std::string_view dn);

// Matches a rights (or wildcard user name) pattern against a DN, both taken
// as dn_rights_key. A pattern not starting with "*" is a glob over the
// whole DN. A pattern starting with "*" matches when the rest of it globs a
// DN suffix that starts at an RDN boundary: the whole DN or the part after
// an unescaped ","; a rest that starts with "," itself ("*,dc=x") must
// match from such a comma on, so it covers only the entries below. "*"
// alone matches every DN, the empty one included.
bool dn_pattern_matches(std::string_view pattern, std::string_view dn);

}  // namespace kestrune::ldap
