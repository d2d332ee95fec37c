// LDIF writer; see ldif_writer.h.
#include "exchange/ldif_writer.h"

#include <algorithm>

#include "foundation/base64.h"

namespace kestrune::exchange {
namespace {

// Builds LDIF text in memory: every line is assembled as name, separator and value, then folded on
// its way into the output string. ldif_append_line is the common path, and it decides between
// plain text and base64 for each value. The record functions call it for the DN first and the body
// after it, with a change record's comments ahead of the DN.
bool safe_char(unsigned char c) { return c >= 0x20 && c < 0x7F; }

// Folding counts the whole line, name and separator included. A line of 200 octets comes out as
// 76, then a space with 75, then a space with 49.
void append_folded(std::string& out, std::string_view line) {
  if (line.size() <= kLdifLineLimit) {
    out.append(line);
    out.push_back('\n');
    return;
  }
  out.append(line.substr(0, kLdifLineLimit));
  out.push_back('\n');
  line.remove_prefix(kLdifLineLimit);
  // A continuation line is a space and then the next piece.
  while (!line.empty()) {
    // The leading space uses up one column, so a continuation carries at most 75 octets of the
    // line.
    const std::size_t piece = std::min(line.size(), kLdifLineLimit - 1);
    out.push_back(' ');
    out.append(line.substr(0, piece));
    out.push_back('\n');
    line.remove_prefix(piece);
  }
}

const char* operation_word(LdifModifyOp op) {
  switch (op) {
    case LdifModifyOp::kAdd:
      return "add";
    case LdifModifyOp::kDelete:
      return "delete";
    case LdifModifyOp::kReplace:
      break;
  }
  return "replace";
}

const char* change_word(LdifChangeType type) {
  switch (type) {
    case LdifChangeType::kAdd:
      return "add";
    case LdifChangeType::kModify:
      return "modify";
    case LdifChangeType::kDelete:
      return "delete";
    case LdifChangeType::kModRdn:
      break;
  }
  return "modrdn";
}

void append_comments(std::string& out, const std::vector<std::string>& comments) {
  for (const std::string& comment : comments) {
    std::string line = "# ";
    // A raw line end would make the rest of the comment read as a record line, so each CR or LF
    // becomes one space.
    for (char c : comment) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
    append_folded(out, line);
  }
}

}  // namespace

bool ldif_needs_base64(std::string_view value) {
  // An empty value stays plain text, and the early return keeps front() and back() from being
  // called on an empty view.
  if (value.empty()) return false;
  const unsigned char first = static_cast<unsigned char>(value.front());
  if (first == ' ' || first == ':' || first == '<') return true;
  if (value.back() == ' ') return true;
  for (char c : value) {
    if (!safe_char(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

void ldif_append_line(std::string& out, std::string_view name, std::string_view value) {
  std::string line(name);
  // The value " x" for cn starts with a space, so the line becomes "cn:: IHg=".
  if (ldif_needs_base64(value)) {
    line += ":: ";
    line += foundation::base64_encode(value);
  } else {
    line += ": ";
    line += value;
  }
  append_folded(out, line);
}

std::string ldif_content_record(std::string_view dn, const std::vector<LdifAttribute>& attributes) {
  std::string out;
  ldif_append_line(out, "dn", dn);
  for (const LdifAttribute& attribute : attributes) {
    for (const std::string& value : attribute.values) ldif_append_line(out, attribute.name, value);
  }
  return out;
}

std::string ldif_change_record(const LdifChangeRecord& record) {
  std::string out;
  append_comments(out, record.comments);
  ldif_append_line(out, "dn", record.dn);
  ldif_append_line(out, "changetype", change_word(record.type));
  switch (record.type) {
    case LdifChangeType::kAdd:
      for (const LdifAttribute& attribute : record.attributes) {
        for (const std::string& value : attribute.values) ldif_append_line(out, attribute.name, value);
      }
      break;
    case LdifChangeType::kModify:
      for (const LdifModification& modification : record.modifications) {
        ldif_append_line(out, operation_word(modification.op), modification.name);
        for (const std::string& value : modification.values) ldif_append_line(out, modification.name, value);
        // The "-" line closes each modification, also one without values, which is then just its
        // operation line and the "-".
        out += "-\n";
      }
      break;
    case LdifChangeType::kDelete:
      break;
    case LdifChangeType::kModRdn:
      ldif_append_line(out, "newrdn", record.new_rdn);
      ldif_append_line(out, "deleteoldrdn", record.delete_old_rdn ? "1" : "0");
      // A superior that is set but empty still writes its line; only an absent one leaves it out.
      if (record.new_superior) ldif_append_line(out, "newsuperior", *record.new_superior);
      break;
  }
  return out;
}

}  // namespace kestrune::exchange
