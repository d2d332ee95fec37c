// The one LDIF writer of the server (RFC 2849): content records and change
// records, written so that any standard LDIF reader takes them back byte for
// byte. The one idea: a value is written as text only when it is a safe
// string (printable ASCII, not starting with a space, ":" or "<", not ending
// with a space); everything else goes base64 ("::"), and every line longer
// than the limit is folded with a leading space.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::exchange {

// Longest physical line written; longer lines are folded.
inline constexpr std::size_t kLdifLineLimit = 76;

struct LdifAttribute {
  std::string name;
  std::vector<std::string> values;  // exact bytes, no terminating zero
};

enum class LdifModifyOp { kAdd, kDelete, kReplace };

struct LdifModification {
  LdifModifyOp op = LdifModifyOp::kReplace;
  std::string name;
  std::vector<std::string> values;  // none: the whole attribute (delete) or removal (replace)
};

enum class LdifChangeType { kAdd, kModify, kDelete, kModRdn };

struct LdifChangeRecord {
  std::vector<std::string> comments;  // written as "# " lines before the DN
  std::string dn;
  LdifChangeType type = LdifChangeType::kAdd;
  std::vector<LdifAttribute> attributes;         // kAdd
  std::vector<LdifModification> modifications;   // kModify
  std::string new_rdn;                           // kModRdn
  bool delete_old_rdn = false;                   // kModRdn
  std::optional<std::string> new_superior;       // kModRdn
};

// True when `value` must be written base64.
bool ldif_needs_base64(std::string_view value);

// Appends "name: value\n" or "name:: <base64>\n", folded.
void ldif_append_line(std::string& out, std::string_view name, std::string_view value);

// A content record: the DN line and one line per value; no blank line after.
std::string ldif_content_record(std::string_view dn, const std::vector<LdifAttribute>& attributes);

// A change record: comments, DN, "changetype:" and the body; no blank line
// after it (records are separated by the caller).
std::string ldif_change_record(const LdifChangeRecord& record);

}  // namespace kestrune::exchange
