// The LDIF reader; see ldif_reader.h.
#include "exchange/ldif_reader.h"

#include <cstdlib>
#include <vector>

#include "foundation/base64.h"
#include "foundation/strings.h"

namespace kestrune::exchange {
namespace {

// Turns LDIF text into change records in three layers. physical_line() reads and counts raw lines,
// logical_line() joins folded ones and collects comments, and split_line() makes each into a Line
// with its number, name and decoded value. next() gathers the Lines up to a blank line and only
// then interprets them, by the changetype if there is one. Finding the end of a folded line means
// reading one line too many, which waits in peek_ for the next physical_line() call. A false from
// next() means the end only when the error is empty.
struct Line {
  int number = 0;
  std::string name;
  std::string value;
};

// The type of an attribute description, without its options.
std::string attribute_type(std::string_view description) {
  std::size_t semicolon = description.find(';');
  return std::string(description.substr(0, semicolon));
}

std::string at_line(int number, const std::string& why) { return "line " + std::to_string(number) + ": " + why; }

// "name: value", "name:: base64" or "name:< url".
bool split_line(const std::string& text, int number, Line& out, std::string& error) {
  if (text == "-") {  // the end of one change of a modify record
    out.number = number;
    out.name = "-";
    return true;
  }
  // The first colon ends the name, so "cn: a:b" keeps "a:b" as its value. With "cn:: Zm9v" the
  // rest is ": Zm9v"; the second colon and the blank are dropped and "Zm9v" decodes to "foo".
  std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) {
    error = at_line(number, "no attribute name and \":\" {" + text.substr(0, 60) + "}");
    return false;
  }
  out.number = number;
  out.name = text.substr(0, colon);
  std::string_view rest = std::string_view(text).substr(colon + 1);
  if (!rest.empty() && rest.front() == ':') {
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (!foundation::base64_decode(rest, out.value)) {
      error = at_line(number, "the base64 value of {" + out.name + "} does not decode");
      return false;
    }
    return true;
  }
  if (!rest.empty() && rest.front() == '<') {
    error = at_line(number, "values given by URL (\":<\") are not read {" + out.name + "}");
    return false;
  }
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  out.value = std::string(rest);
  return true;
}

bool is_name(const Line& line, const char* name) { return foundation::equals_ignore_case(line.name, name); }

// Reads the body of a modify record from lines[at] on: an add:, delete: or replace: line naming
// the attribute, its value lines, then "-". The lines "replace: mail", "mail: x", "-" give one
// kReplace of mail with the value x. With no value lines the modification's values stay empty, and
// a body without lines gives no modifications.
bool read_modifications(std::vector<Line>& lines, std::size_t at, LdifChangeRecord& record, std::string& error) {
  while (at < lines.size()) {
    const Line& head = lines[at];
    LdifModification modification;
    if (is_name(head, "add")) {
      modification.op = LdifModifyOp::kAdd;
    } else if (is_name(head, "delete")) {
      modification.op = LdifModifyOp::kDelete;
    } else if (is_name(head, "replace")) {
      modification.op = LdifModifyOp::kReplace;
    } else {
      error = at_line(head.number, "expected add:, delete: or replace: {" + head.name + "}");
      return false;
    }
    modification.name = head.value;
    ++at;
    while (at < lines.size() && lines[at].name != "-") {
      // Names are compared without case and without options, so a "cn;lang-en" line is accepted
      // inside a change of "cn".
      if (!foundation::equals_ignore_case(attribute_type(lines[at].name), attribute_type(modification.name))) {
        error = at_line(lines[at].number, "a value of {" + lines[at].name + "} inside the change of {" +
                                              modification.name + "}");
        return false;
      }
      modification.values.push_back(std::move(lines[at].value));
      ++at;
    }
    // The last change may end with the record instead of a "-", hence the check before stepping
    // over it.
    if (at < lines.size()) ++at;  // the "-"
    record.modifications.push_back(std::move(modification));
  }
  return true;
}

}  // namespace

LdifReader::LdifReader(std::istream& input) : input_(input) {}

bool LdifReader::physical_line(std::string& text) {
  if (have_peek_) {
    text = std::move(peek_);
    have_peek_ = false;
    return true;
  }
  if (at_end_ || !std::getline(input_, text)) {
    at_end_ = true;
    return false;
  }
  ++line_;
  // Counted before the CR is cut, so that a line ending in CR LF counts with both bytes. Without
  // the cut below, a blank line in such a file would hold a CR and would not end its record.
  position_ += text.size() + 1;
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return true;
}

bool LdifReader::logical_line(std::string& text, int& number) {
  for (;;) {
    if (!physical_line(text)) return false;
    if (text.empty()) return false;  // the end of the record
    // Holds for a line taken from peek_ too: it was the last one read from the input, so line_ is
    // still its number. It must be taken before the loop below reads on.
    number = line_;
    bool comment = text[0] == '#';
    if (comment) comments_.push_back(text.substr(text.size() > 1 && text[1] == ' ' ? 2 : 1));
    // Continuations belong to this line (a comment's too).
    std::string next;
    while (physical_line(next)) {
      if (!next.empty() && next[0] == ' ') {
        // Only the one leading blank is dropped: "mail: ab" followed by " cd" becomes "mail:
        // abcd". The folded rest of a comment is passed over, so comments_ keeps just its first
        // physical line.
        if (!comment) text.append(next, 1, std::string::npos);
        continue;
      }
      peek_ = std::move(next);
      have_peek_ = true;
      break;
    }
    if (!comment) return true;
  }
}

void LdifReader::skip_record() {
  std::string text;
  int number = 0;
  while (logical_line(text, number)) {
  }
}

bool LdifReader::next(LdifRecord& record, std::string& error) {
  error.clear();
  record = LdifRecord{};
  comments_.clear();
  std::vector<Line> lines;
  std::string text;
  int number = 0;
  // Blank lines between records.
  while (lines.empty()) {
    // Comments met here stay in comments_ across blank lines, so a comment block set apart from
    // its record by a blank line still goes with that record.
    bool got = logical_line(text, number);
    if (!got) {
      if (at_end_ && !have_peek_) return false;
      continue;
    }
    Line line;
    if (!split_line(text, number, line, error)) {
      // Reads up to the blank line, so that the next call starts at a new record and not in the
      // middle of this one.
      skip_record();
      return false;
    }
    // A version line is taken only before the first record, and the record may follow it without a
    // blank line. Later on, "version" is an ordinary name, and a record that begins with it is
    // refused for lacking "dn:".
    if (first_record_ && is_name(line, "version")) {
      first_record_ = false;
      if (line.value != "1") {
        error = at_line(number, "unknown LDIF version {" + line.value + "}");
        return false;
      }
      continue;
    }
    lines.push_back(std::move(line));
  }
  first_record_ = false;
  while (logical_line(text, number)) {
    Line line;
    if (!split_line(text, number, line, error)) {
      skip_record();
      return false;
    }
    lines.push_back(std::move(line));
  }
  record.change.comments = std::move(comments_);
  comments_.clear();
  // The whole record has been read by now, so the errors from here on return without
  // skip_record().
  if (!is_name(lines[0], "dn")) {
    error = at_line(lines[0].number, "a record must begin with \"dn:\" {" + lines[0].name + "}");
    return false;
  }
  record.line = lines[0].number;
  record.change.dn = std::move(lines[0].value);
  std::size_t at = 1;
  while (at < lines.size() && is_name(lines[at], "control")) ++at;  // request controls are not applied
  if (at >= lines.size() || !is_name(lines[at], "changetype")) {
    record.content = true;
    record.change.type = LdifChangeType::kAdd;
  } else {
    const std::string& type = lines[at].value;
    if (foundation::equals_ignore_case(type, "add")) {
      record.change.type = LdifChangeType::kAdd;
    } else if (foundation::equals_ignore_case(type, "delete")) {
      record.change.type = LdifChangeType::kDelete;
    } else if (foundation::equals_ignore_case(type, "modify")) {
      record.change.type = LdifChangeType::kModify;
    } else if (foundation::equals_ignore_case(type, "modrdn") || foundation::equals_ignore_case(type, "moddn")) {
      record.change.type = LdifChangeType::kModRdn;
    } else {
      error = at_line(lines[at].number, "unknown changetype {" + type + "}");
      return false;
    }
    ++at;
  }
  switch (record.change.type) {
    case LdifChangeType::kAdd:
      for (; at < lines.size(); ++at) {
        // Values of one attribute are gathered under the spelling seen first, in file order, even
        // when other attributes stand between them: "mail: a", "cn: x", "MAIL: b" give mail with a
        // and b, then cn. Options are part of the name here, so "cn;lang-en" stays apart from
        // "cn".
        LdifAttribute* same = nullptr;
        for (LdifAttribute& attribute : record.change.attributes)
          if (foundation::equals_ignore_case(attribute.name, lines[at].name)) same = &attribute;
        if (same == nullptr) {
          record.change.attributes.push_back(LdifAttribute{std::move(lines[at].name), {}});
          same = &record.change.attributes.back();
        }
        same->values.push_back(std::move(lines[at].value));
      }
      if (record.change.attributes.empty()) {
        error = at_line(record.line, "an entry without attributes {" + record.change.dn + "}");
        return false;
      }
      return true;
    case LdifChangeType::kDelete:
      if (at < lines.size()) {
        error = at_line(lines[at].number, "a delete record takes no further lines");
        return false;
      }
      return true;
    case LdifChangeType::kModify:
      return read_modifications(lines, at, record.change, error);
    case LdifChangeType::kModRdn: {
      // The lines may come in any order. newrdn and deleteoldrdn are required, while new_superior
      // stays unset without a newsuperior line, which differs from one with an empty value.
      bool have_rdn = false, have_delete = false;
      for (; at < lines.size(); ++at) {
        if (is_name(lines[at], "newrdn")) {
          record.change.new_rdn = lines[at].value;
          have_rdn = true;
        } else if (is_name(lines[at], "deleteoldrdn")) {
          if (lines[at].value != "0" && lines[at].value != "1") {
            error = at_line(lines[at].number, "deleteoldrdn must be 0 or 1");
            return false;
          }
          record.change.delete_old_rdn = lines[at].value == "1";
          have_delete = true;
        } else if (is_name(lines[at], "newsuperior")) {
          record.change.new_superior = lines[at].value;
        } else {
          error = at_line(lines[at].number, "unexpected {" + lines[at].name + "} in a modrdn record");
          return false;
        }
      }
      if (!have_rdn || !have_delete) {
        error = at_line(record.line, "a modrdn record needs newrdn and deleteoldrdn");
        return false;
      }
      return true;
    }
  }
  return true;
}

}  // namespace kestrune::exchange
