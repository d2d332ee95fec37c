// The texts exchanged with a shell program: the request written to it (one
// per operation), the filter as text, and the "new data" lines a program
// may answer with to replace the request.
//
// The one idea: a value or DN can never add a line. Any value that holds a
// line end, NUL, 0xFF or another control octet is written base64-encoded
// with a double colon ("attr:: ..."), as LDIF marks it; filters are written
// with RFC 4515 escapes. What a program reads is exactly the request.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/filter.h"

namespace kestrune::ldap {

struct ShellChange {
  int operation = 0;  // modify: 0 add, 1 delete, 2 replace (others "unknown"); add: 0
  std::string attribute;
  std::string value;  // exact bytes
};

struct ShellRequest {
  int operation = 0;  // kShellAdd ...
  std::string dn;
  // search
  int scope = 0;  // 0 base, 1 single, 2 whole
  int deref = 0;  // 0 never, 1 search, 2 find, 3 always
  int size_limit = 0;
  int time_limit = 0;
  bool types_only = false;
  std::vector<std::string> attributes;
  std::string filter;  // RFC 4515 text
  // add and modify
  std::vector<ShellChange> changes;
  // modify DN
  std::string new_rdn;
  bool delete_old_rdn = false;
  std::optional<std::string> new_superior;
};

// The request text: lines ending CR LF, the last one ".". Nothing for an
// operation without a text (compare).
std::optional<std::string> shell_request_text(const ShellRequest& request);

// RFC 4515 text of a filter tree (AND inside AND flattened).
std::string shell_filter_text(const store::FilterNode& node);
// A filter text back into a tree; null when it does not parse.
std::unique_ptr<store::FilterNode> shell_parse_filter(std::string_view text);

// Applies one "name: value" line of a program's new data to `request`
// (names without letter case: dn, scope, deref, sizelimit, timelimit,
// attrsonly, attrs, filter, newrdn, deleteoldrdn, newsuperior; for add an
// attribute value, for modify "op:attribute: value"). A "name:: base64"
// line carries its value encoded. False when the line is not of that shape.
bool shell_apply_new_data(ShellRequest& request, std::string_view line);

}  // namespace kestrune::ldap
