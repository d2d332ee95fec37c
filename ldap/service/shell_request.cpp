// Request texts, filter texts and new-data lines of the shell back end.
#include "ldap/service/shell_request.h"

#include <cstdio>

#include "foundation/base64.h"
#include "foundation/strings.h"
#include "ldap/client/filter_text.h"
#include "ldap/service/search_filter.h"
#include "ldap/service/shell_table.h"

namespace kestrune::ldap {
namespace {

// Translates between ShellRequest and the line-based text a shell program reads and writes.
// shell_request_text writes a request out, and shell_apply_new_data takes one reply line at a time
// back into a request, using the same word tables and the same "name: value" or "name:: base64"
// forms. Filters have their own pair: shell_filter_text prints a store tree, and
// shell_parse_filter builds one by way of BER. A change to a word or a line form therefore has to
// suit both directions.
constexpr const char* kScopeWords[] = {"base", "single", "whole"};
constexpr const char* kDerefWords[] = {"never", "search", "find", "always"};
// The position is the operation number kept in ShellChange: 0 add, 1 delete, 2 replace. Reordering
// the words would change what stored numbers mean.
constexpr const char* kModifyWords[] = {"add", "delete", "replace"};

// Octets from 0x80 to 0xFD pass, so UTF-8 text stays readable; 0xFE and 0xFF never occur in UTF-8.
// The parameter is unsigned because a plain char may be negative and would then compare as below
// 0x20.
bool unsafe_octet(unsigned char c) { return c < 0x20 || c == 0x7F || c == 0xFE || c == 0xFF; }

// Written as it is only when a reader cannot mistake it: no control octet,
// no leading blank, colon or "<", no trailing blank.
bool safe_text(std::string_view value) {
  // Has to come first, since front() and back() need a non-empty value.
  if (value.empty()) return true;
  if (value.front() == ' ' || value.front() == ':' || value.front() == '<' || value.back() == ' ') return false;
  for (char c : value)
    if (unsafe_octet(static_cast<unsigned char>(c))) return false;
  return true;
}

// "name: value" or "name:: base64" followed by CR LF.
void add_value_line(std::string& text, std::string_view name, std::string_view value) {
  text.append(name);
  // "dn" with "cn=a" gives "dn: cn=a", while the value "a" plus a line feed gives "dn:: YQo=". The
  // second colon is what tells line_value to decode.
  if (safe_text(value)) {
    text.append(": ");
    text.append(value);
  } else {
    text.append(":: ");
    text.append(foundation::base64_encode(value));
  }
  text.append("\r\n");
}

// Does no encoding, which is why DNs and attribute values go through add_value_line instead.
void add_line(std::string& text, std::string_view line) {
  text.append(line);
  text.append("\r\n");
}

std::string number_line(const char* name, long value) {
  // The longest name passed is "deleteoldrdn": 14 characters with colon and blank, plus at most 20
  // for a 64-bit number, so 64 is enough.
  char line[64];
  std::snprintf(line, sizeof line, "%s: %ld", name, value);
  return line;
}

// A number outside the table gives the fallback word, so a scope of 7 is written as "base".
const char* word_at(const char* const* words, int count, int index, const char* otherwise) {
  return index >= 0 && index < count ? words[index] : otherwise;
}

// Writes a special octet as a backslash and two hex digits: "a*b" becomes "a\2ab". Without this a
// literal "*" or bracket would read as filter syntax.
void escape_filter_value(std::string& text, std::string_view value) {
  static const char kHex[] = "0123456789abcdef";
  for (char c : value) {
    auto octet = static_cast<unsigned char>(c);
    if (c == '*' || c == '(' || c == ')' || c == '\\' || unsafe_octet(octet)) {
      text += '\\';
      text += kHex[octet >> 4];
      text += kHex[octet & 15];
    } else {
      text += c;
    }
  }
}

// The store's nodes hold at most two children, so a longer AND or OR is a chain of nodes.
// Flattening it gives "(&(a=1)(b=2)(c=3))" in place of nested pairs. The pointers in out are
// borrowed from the tree and must not outlive it.
void collect_children(const store::FilterNode& node, int operation, std::vector<const store::FilterNode*>& out) {
  for (const store::FilterNode* child : {node.first.get(), node.second.get()}) {
    if (child == nullptr) continue;
    if (child->operation == operation)
      collect_children(*child, operation, out);
    else
      out.push_back(child);
  }
}

// Each call writes one bracketed filter and recurses for children. An OR without children comes
// out as "(|)", and NOT of it as "(!(|))".
void write_filter(std::string& text, const store::FilterNode& node) {
  if (node.operation == store::kFilterAnd || node.operation == store::kFilterOr) {
    text += node.operation == store::kFilterAnd ? "(&" : "(|";
    std::vector<const store::FilterNode*> children;
    collect_children(node, node.operation, children);
    for (const store::FilterNode* child : children) write_filter(text, *child);
    text += ')';
    return;
  }
  if (node.operation == store::kFilterNot) {
    text += "(!";
    if (node.first) write_filter(text, *node.first);
    text += ')';
    return;
  }
  text += '(';
  std::string attribute = node.attribute.value_or("");
  switch (node.operation) {
    case store::kFilterPresent:
      text += attribute + "=*";
      break;
    case store::kFilterSubstring:
      text += attribute + "=";
      if (node.parts) {
        // Initial "ab", one middle part "c" and final "d" give "ab*c*d". The first "*" is written
        // even without an initial part, so a lone final "d" gives "*d".
        if (node.parts->initial) escape_filter_value(text, *node.parts->initial);
        text += '*';
        for (const std::string& any : node.parts->any) {
          escape_filter_value(text, any);
          text += '*';
        }
        if (node.parts->final_part) escape_filter_value(text, *node.parts->final_part);
      } else {
        // Only the wildcard text is known: its "*" are the wildcards.
        foundation::TokenCursor cursor(node.value);
        bool first = true;
        while (auto part = foundation::split_at(cursor, '*')) {
          // Puts back the "*" that split_at removed between two parts, while the parts themselves
          // are escaped.
          if (!first) text += '*';
          escape_filter_value(text, *part);
          first = false;
        }
      }
      break;
    case store::kFilterGreaterOrEqual:
      text += attribute + ">=";
      escape_filter_value(text, node.value);
      break;
    case store::kFilterLessOrEqual:
      text += attribute + "<=";
      escape_filter_value(text, node.value);
      break;
    case store::kFilterApproximate:
      text += attribute + "~=";
      escape_filter_value(text, node.value);
      break;
    case store::kFilterExtensibleRule:
    case store::kFilterExtensibleRuleAttribute: {
      text += attribute;
      if (node.dn_attributes) text += ":dn";
      // Index 0 stands for no rule or an unknown one and is left out, so cn with the dn flag and
      // rule 0 gives "(cn:dn:=x)". The upper bound keeps the lookup inside the table.
      if (node.matching_rule > 0 &&
          node.matching_rule < static_cast<int>(sizeof store::kKnownMatchingRules / sizeof(char*)))
        text += std::string(":") + store::kKnownMatchingRules[node.matching_rule];
      text += ":=";
      escape_filter_value(text, node.value);
      break;
    }
    default:
      // Operations without a case of their own are written as an equality test.
      text += attribute + "=";
      escape_filter_value(text, node.value);
      break;
  }
  text += ')';
}

// Gives -1 for an unknown word. Callers must map that to a default before storing it, as both uses
// with std::max do.
int word_index(const char* const* words, int count, std::string_view word) {
  for (int i = 0; i < count; ++i)
    if (foundation::equals_ignore_case(word, words[i])) return i;
  return -1;
}

std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// The value after "name:": plain (blanks skipped) or, after "::", base64.
bool line_value(std::string_view after_colon, std::string& value) {
  // The text starts after the first colon, so a leading colon here is the second of "::". " cn=a"
  // gives "cn=a" and ": YQ==" gives "a". The result is false if the base64 does not decode.
  if (!after_colon.empty() && after_colon.front() == ':')
    return foundation::base64_decode(skip_blanks(after_colon.substr(1)), value);
  value = std::string(skip_blanks(after_colon));
  return true;
}

}  // namespace

// An operation without a case here, such as compare, has no text and returns nothing.
std::optional<std::string> shell_request_text(const ShellRequest& request) {
  std::string text;
  switch (request.operation) {
    case kShellSearch: {
      add_line(text, "SEARCH");
      add_value_line(text, "dn", request.dn);
      add_line(text, std::string("scope: ") + word_at(kScopeWords, 3, request.scope, "base"));
      add_line(text, std::string("deref: ") + word_at(kDerefWords, 4, request.deref, "never"));
      add_line(text, number_line("sizelimit", request.size_limit));
      add_line(text, number_line("timelimit", request.time_limit));
      add_line(text, number_line("attrsonly", request.types_only ? 1 : 0));
      std::string names;
      for (const std::string& name : request.attributes) {
        // The names share one line, joined by commas and without base64, so a name that would
        // break the list is left out.
        if (!safe_text(name) || name.find(',') != std::string::npos) continue;
        names += (names.empty() ? "" : ",") + name;
      }
      add_line(text, "attrs: " + names);
      add_line(text, "filter: " + request.filter);
      break;
    }
    case kShellModify:
      add_line(text, "MODIFY");
      add_value_line(text, "dn", request.dn);
      for (const ShellChange& change : request.changes) {
        std::string name = word_at(kModifyWords, 3, change.operation, "unknown");
        // Gives lines such as "add:mail: x", the form shell_apply_new_data recognises by its
        // second colon.
        add_value_line(text, name + ":" + change.attribute, change.value);
      }
      break;
    case kShellAdd:
      add_line(text, "ADD");
      add_value_line(text, "dn", request.dn);
      for (const ShellChange& change : request.changes) add_value_line(text, change.attribute, change.value);
      break;
    case kShellDelete:
      add_line(text, "DELETE");
      add_value_line(text, "dn", request.dn);
      break;
    case kShellModrn:
      add_line(text, "MODRN");
      add_value_line(text, "dn", request.dn);
      add_value_line(text, "newrdn", request.new_rdn);
      add_line(text, number_line("deleteoldrdn", request.delete_old_rdn ? 1 : 0));
      // Left out when not set, so the program can tell "no new superior" from an empty one.
      if (request.new_superior) add_value_line(text, "newsuperior", *request.new_superior);
      break;
    default:
      return std::nullopt;
  }
  // The same mark ends a program's reply in ShellReplyReader::line.
  add_line(text, ".");
  return text;
}

std::string shell_filter_text(const store::FilterNode& node) {
  std::string text;
  write_filter(text, node);
  return text;
}

std::unique_ptr<store::FilterNode> shell_parse_filter(std::string_view text) {
  // One reader of filter texts: the client's, then the same decoder a
  // client's search request goes through.
  BerBuffer filter;
  std::string error;
  if (text.empty() || !ldap_encode_filter_text(text, filter, error)) return nullptr;
  BerBuffer wrapped;
  // 0x30 is the BER SEQUENCE tag. The wrapping makes the filter an element of a list, as in a
  // search request, so at(0) is what ldap_decode_filter expects; a count other than one is
  // refused.
  wrapped.wrap(filter, 0x30);
  std::unique_ptr<BerList> decoded = ber_decode(wrapped.view());
  if (!decoded || decoded->failed() || decoded->count() != 1) return nullptr;
  return ldap_decode_filter(*decoded->at(0)).root;
}

// Returns false for a line it cannot use and then leaves the request as it was. ShellReplyReader
// relies on this to know whether any new data came.
bool shell_apply_new_data(ShellRequest& request, std::string_view line) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string name = foundation::lower_copy(line.substr(0, colon));
  std::string_view rest = line.substr(colon + 1);

  if (request.operation == kShellModify && name != "dn") {
    ShellChange change;
    std::size_t second = rest.find(':');
    // Tells "add:mail: x" from "mail: x:y". In the first the text after the first colon starts
    // with a name and has another colon; in the second it starts with a blank, so the later colon
    // belongs to the value. "mail:: YQ==" starts with a colon and is likewise a plain attribute.
    bool has_operation = !rest.empty() && rest.front() != ' ' && rest.front() != ':' && second != std::string_view::npos;
    if (has_operation) {
      int index = word_index(kModifyWords, 3, name);
      // An unknown operation word is taken as replace, the same as a line without one.
      change.operation = index < 0 ? 2 : index;
      change.attribute = std::string(rest.substr(0, second));
      if (!line_value(rest.substr(second + 1), change.value)) return false;
    } else {
      change.operation = 2;
      // Taken from the line and not from name, which is in lower case, so the attribute keeps the
      // program's spelling.
      change.attribute = std::string(line.substr(0, colon));
      if (!line_value(rest, change.value)) return false;
    }
    request.changes.push_back(std::move(change));
    return true;
  }

  std::string value;
  if (!line_value(rest, value)) return false;
  // Accepted for every operation. For a delete it is the only line that has an effect.
  if (name == "dn") {
    request.dn = value;
    return true;
  }
  switch (request.operation) {
    case kShellSearch:
      if (name == "scope") {
        // word_index gives -1 for an unknown word, which becomes 0: "base" here, "never" for
        // deref.
        request.scope = std::max(0, word_index(kScopeWords, 3, value));
      } else if (name == "deref") {
        request.deref = std::max(0, word_index(kDerefWords, 4, value));
      } else if (name == "sizelimit") {
        request.size_limit = std::atoi(value.c_str());
      } else if (name == "timelimit") {
        request.time_limit = std::atoi(value.c_str());
      } else if (name == "attrsonly") {
        request.types_only = std::atoi(value.c_str()) != 0;
      } else if (name == "attrs") {
        // An attrs line replaces the whole list; a second one does not add to the first. Commas
        // and blanks both separate names.
        request.attributes.clear();
        foundation::TokenCursor cursor(value);
        while (auto word = foundation::split_token(cursor, ", ")) request.attributes.emplace_back(*word);
      } else if (name == "filter") {
        // Kept as text without a check; turning it into a tree is left to shell_parse_filter.
        request.filter = value;
      } else {
        return false;
      }
      return true;
    case kShellAdd:
      // Each line adds one value, so an attribute with two values takes two lines;
      // client_attributes later joins them by name.
      request.changes.push_back(ShellChange{0, std::string(line.substr(0, colon)), value});
      return true;
    case kShellModrn:
      if (name == "newrdn") {
        request.new_rdn = value;
      } else if (name == "deleteoldrdn") {
        request.delete_old_rdn = std::atoi(value.c_str()) != 0;
      } else if (name == "newsuperior") {
        request.new_superior = value;
      } else {
        return false;
      }
      return true;
    default:
      return false;
  }
}

}  // namespace kestrune::ldap
