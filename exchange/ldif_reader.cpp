// LDIF reader; see ldif_reader.h.
#include "exchange/ldif_reader.h"

#include <cctype>

#include "foundation/base64.h"
#include "foundation/strings.h"

namespace kestrune::exchange {
namespace {

constexpr std::size_t kMaxLogicalLine = 16 * 1024 * 1024;

bool is_attribute_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '-' || c == ';' || c == '.')) return false;
  }
  return true;
}

bool named(std::string_view a, std::string_view b) { return foundation::equals_ignore_case(a, b); }

}  // namespace

bool ldif_split_line(std::string_view line, std::string& name, std::string& value, std::string& error) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !is_attribute_name(line.substr(0, colon))) {
    error = "not a \"name: value\" line";
    return false;
  }
  name = std::string(line.substr(0, colon));
  std::string_view rest = line.substr(colon + 1);
  if (!rest.empty() && rest.front() == ':') {
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (!foundation::base64_decode(rest, value)) {
      error = "bad base64 value";
      return false;
    }
    return true;
  }
  if (!rest.empty() && rest.front() == '<') {
    error = "values read from URLs are not accepted";
    return false;
  }
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  value = std::string(rest);
  return true;
}

bool LdifReader::fail(std::size_t line, const std::string& why) {
  error_ = "line " + std::to_string(line) + ": " + why;
  at_ = text_.size();
  return false;
}

bool LdifReader::logical_line(std::string& line, std::size_t& number) {
  line.clear();
  if (at_ >= text_.size()) return false;
  auto physical = [&](std::string_view& out) {
    std::size_t end = text_.find('\n', at_);
    if (end == std::string_view::npos) end = text_.size();
    out = text_.substr(at_, end - at_);
    if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
    at_ = end + 1;
    ++line_number_;
  };
  std::string_view piece;
  physical(piece);
  number = line_number_;
  line.assign(piece);
  // A line beginning with one space continues the one before.
  while (at_ < text_.size() && text_[at_] == ' ') {
    physical(piece);
    line.append(piece.substr(1));
    if (line.size() > kMaxLogicalLine) return fail(number, "line too long");
  }
  return true;
}

std::optional<LdifReadRecord> LdifReader::next() {
  if (!error_.empty()) return std::nullopt;
  LdifReadRecord out;
  LdifChangeRecord& record = out.record;
  std::string line;
  std::size_t number = 0;
  // Blank lines, a version line and comments before the record.
  bool started = false;
  while (logical_line(line, number)) {
    if (line.empty()) {
      continue;
    }
    if (line[0] == '#') {
      record.comments.push_back(line.size() > 2 && line[1] == ' ' ? line.substr(2) : line.substr(1));
      continue;
    }
    if (line.rfind("version:", 0) == 0) continue;
    started = true;
    break;
  }
  if (!error_.empty() || !started) return std::nullopt;
  out.line = number;
  std::string name;
  std::string value;
  std::string why;
  if (!ldif_split_line(line, name, value, why) || !named(name, "dn")) {
    fail(number, why.empty() ? "a record must begin with \"dn:\"" : why);
    return std::nullopt;
  }
  record.dn = value;
  record.type = LdifChangeType::kAdd;
  bool have_type = false;
  std::optional<LdifModification> open_modification;
  bool new_rdn_seen = false;
  while (logical_line(line, number) && !line.empty()) {
    if (line[0] == '#') continue;
    if (line == "-") {
      if (record.type != LdifChangeType::kModify || !open_modification) {
        fail(number, "\"-\" outside a modification");
        return std::nullopt;
      }
      record.modifications.push_back(std::move(*open_modification));
      open_modification.reset();
      continue;
    }
    if (!ldif_split_line(line, name, value, why)) {
      fail(number, why);
      return std::nullopt;
    }
    if (!have_type && record.attributes.empty() && named(name, "changetype")) {
      have_type = true;
      if (named(value, "add")) {
        record.type = LdifChangeType::kAdd;
      } else if (named(value, "modify")) {
        record.type = LdifChangeType::kModify;
      } else if (named(value, "delete")) {
        record.type = LdifChangeType::kDelete;
      } else if (named(value, "modrdn") || named(value, "moddn")) {
        record.type = LdifChangeType::kModRdn;
      } else {
        fail(number, "unknown changetype \"" + value.substr(0, 40) + "\"");
        return std::nullopt;
      }
      continue;
    }
    switch (record.type) {
      case LdifChangeType::kAdd: {
        if (!record.attributes.empty() && named(record.attributes.back().name, name)) {
          record.attributes.back().values.push_back(value);
        } else {
          record.attributes.push_back({name, {value}});
        }
        break;
      }
      case LdifChangeType::kModify:
        if (!open_modification) {
          LdifModifyOp op;
          if (named(name, "add")) {
            op = LdifModifyOp::kAdd;
          } else if (named(name, "delete")) {
            op = LdifModifyOp::kDelete;
          } else if (named(name, "replace")) {
            op = LdifModifyOp::kReplace;
          } else {
            fail(number, "expected add:, delete: or replace:");
            return std::nullopt;
          }
          if (!is_attribute_name(value)) {
            fail(number, "bad attribute name");
            return std::nullopt;
          }
          open_modification = LdifModification{op, value, {}};
        } else if (!named(name, open_modification->name)) {
          fail(number, "value of another attribute inside a modification");
          return std::nullopt;
        } else {
          open_modification->values.push_back(value);
        }
        break;
      case LdifChangeType::kDelete:
        fail(number, "a delete record has no body");
        return std::nullopt;
      case LdifChangeType::kModRdn:
        if (named(name, "newrdn") && !new_rdn_seen) {
          record.new_rdn = value;
          new_rdn_seen = true;
        } else if (named(name, "deleteoldrdn") && (value == "0" || value == "1")) {
          record.delete_old_rdn = value == "1";
        } else if (named(name, "newsuperior") && !record.new_superior) {
          record.new_superior = value;
        } else {
          fail(number, "unexpected line in a modrdn record");
          return std::nullopt;
        }
        break;
    }
  }
  if (!error_.empty()) return std::nullopt;
  if (open_modification) {
    // The last modification may end with the record instead of "-".
    record.modifications.push_back(std::move(*open_modification));
  }
  if (record.type == LdifChangeType::kModRdn && !new_rdn_seen) {
    fail(out.line, "a modrdn record needs newrdn");
    return std::nullopt;
  }
  if (record.type == LdifChangeType::kAdd && record.attributes.empty()) {
    fail(out.line, "an add record needs attributes");
    return std::nullopt;
  }
  return out;
}

}  // namespace kestrune::exchange
