// Reader of the schema definition language. A file is a sequence of lines:
// "#include" and "#map" lines, comments, and definitions that may continue on
// lines starting with a blank or tab. Each definition is a field ("name =
// words") or a structure ("name = STRUCTURE/SYSTEM/REQUIRES/ALLOWS members").
// Every definition is compared with what the index files already hold, so
// an existing field keeps its id and a conflicting one is reported.
#include "schema/schema_parser.h"

#include <algorithm>
#include <cstring>

#include "foundation/file_utils.h"
#include "foundation/log.h"
#include "foundation/strings.h"

namespace kestrune::schema {

using foundation::equals_ignore_case;
using foundation::log_debug;
using foundation::log_error;

namespace {

// The length test comes first because substr would otherwise return a shorter piece, and the
// comparison needs equal lengths.
bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignore_case(text.substr(0, prefix.size()), prefix);
}

// strchr also finds the terminating zero of the set, so without the first test a zero byte would
// count as a member of every set.
bool is_one_of(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }

// The result is a view into the caller's text, valid only as long as that text. The same holds for
// trim_right.
std::string_view trim_left(std::string_view s, const char* set) {
  while (!s.empty() && is_one_of(s.front(), set)) s.remove_prefix(1);
  return s;
}

std::string_view trim_right(std::string_view s, const char* set) {
  while (!s.empty() && is_one_of(s.back(), set)) s.remove_suffix(1);
  return s;
}

// Decimal number at the start of `s` (blanks and a sign allowed, as the C
// conversion reads it), clamped to the 32-bit range; 0 when there is none.
long long leading_number(std::string_view s) {
  s = trim_left(s, " \t");
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
    // Clamping after each digit keeps v small enough that the next multiplication by ten cannot
    // overflow, however many digits follow. "256)" gives 256, as the bracket ends the loop.
    if (v > 0x7FFFFFFFLL) v = 0x7FFFFFFFLL;
  }
  return negative ? -v : v;
}

// Splits a written name into its explicit id and the name proper.
bool split_written_name(std::string_view written, std::string_view& name, ItemId& id, bool& explicit_id,
                        std::string& error) {
  explicit_id = false;
  name = written;
  // "[2-200-7]mail" gives the id 2-200-7 and the name "mail"; a name without a leading bracket
  // leaves id untouched and explicit_id false, and the caller then takes the next automatic id.
  if (!written.empty() && written[0] == '[') {
    size_t close = written.find(']');
    if (close == std::string_view::npos) {
      error = "Invalid Variable name (missing ']')";
      return false;
    }
    if (!item_id_from_dotted(written.substr(1, close - 1), id)) {
      error = "Invalid Variable name (bad id '" + std::string(written.substr(0, close + 1)) + "')";
      return false;
    }
    explicit_id = true;
    name = written.substr(close + 1);
  }
  if (name.empty()) {
    error = "Invalid Variable name";
    return false;
  }
  return true;
}

// The position in this array is the class number used by build_structure and add_member: 0 system,
// 1 required, 2 allowed.
constexpr const char* kClassNames[3] = {"System", "Requires", "Allowed"};
constexpr int kNoClass = -1;
// Not a list number: it marks members that keep the class they have in the superior, so it must
// never reach add_member, which indexes an array of three.
constexpr int kInherit = 3;

// Order does not count. Equal sizes and a search in one direction are enough because a list holds
// no field twice, which add_member ensures for the lists built here.
bool same_member_set(const std::vector<SchemaField*>& a, const std::vector<SchemaField*>& b) {
  if (a.size() != b.size()) return false;
  for (SchemaField* f : a)
    if (std::find(b.begin(), b.end(), f) == b.end()) return false;
  return true;
}

}  // namespace

// Tells whether two definitions mean the same field. The id, the usage count and the definition
// count are left out, since they do not come from the words of a definition.
bool same_field_definition(const SchemaField& a, const SchemaField& b) {
  if (a.type != b.type || a.max_length != b.max_length || !equals_ignore_case(a.name, b.name)) return false;
  if (a.match.has_value() != b.match.has_value()) return false;
  if (a.match && !equals_ignore_case(*a.match, *b.match)) return false;
  // The hidden level is masked out on both sides. A difference there is no conflict; process_field
  // settles it by keeping the higher level.
  return (a.flags & ~kHiddenMask) == (b.flags & ~kHiddenMask);
}

// ---- Files and lines ----------------------------------------------------------

int SchemaParser::read_top_file(std::string_view file_name) {
  std::string path = foundation::path_join(schema_.directory_, file_name);
  std::string text;
  if (!foundation::file_exists(path) || !foundation::read_file(path, text)) {
    log_error("SCHEMA: Failed to load file {%s}", path.c_str());
    return 1;
  }
  log_debug("SCHEMA: Located {%s}", path.c_str());
  // The top file is the first entry of the stack, so an include that leads back to it is refused
  // like any other loop.
  include_stack_.assign(1, path);
  int result = read_text(text, file_name);
  include_stack_.clear();
  return result;
}

// Collects a definition over its continuation lines in pending and hands it on only when something
// shows that it has ended: a new definition, an include, a map or the end of the text.
// handle_include calls this method again for the nested file, while the state here stays in local
// variables.
int SchemaParser::read_text(std::string_view text, std::string_view file_name) {
  int result = 0;
  // Keeps the worst result: 0 never replaces anything and -1 is never replaced, so the sequence 1,
  // 0, -1, 1 ends as -1.
  auto combine = [&result](int d) {
    if (result == -1 || d == 0) return;
    result = d;
  };
  std::string pending;
  bool has_pending = false;
  int pending_line = 0;
  // Has to run before anything that depends on the order of the file, so that a "#map" line can
  // name the field defined just above it.
  auto flush = [&]() {
    if (!has_pending) return;
    has_pending = false;
    combine(process_definition(pending, pending_line, file_name));
    pending.clear();
  };

  int line_number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    size_t length = end == std::string_view::npos ? text.size() - pos : end - pos + 1;
    if (length > kMaxLine) length = kMaxLine;
    std::string_view line = text.substr(pos, length);
    pos += length;
    ++line_number;
    // Lines are texts: nothing after a zero byte counts.
    line = line.substr(0, line.find('\0'));

    if (!line.empty() && line[0] == '#') {
      if (starts_with_ignore_case(line, "#include ")) {
        // The open definition belongs to this file and comes before the include, so it has to be
        // in the schema before the nested file is read.
        flush();
        combine(handle_include(line.substr(9), file_name));
      } else if (starts_with_ignore_case(line, "#map ")) {
        flush();
        combine(handle_map(line.substr(5)));
      }
      // Any other line starting with '#' is a comment. It does not flush, so a comment may stand
      // between a definition and its continuation lines.
      continue;
    }
    // Only the end is trimmed here, because a blank at the start is what marks a continuation. A
    // line of blanks becomes empty and is skipped without ending the open definition.
    line = trim_right(line, " \t\r\n");
    if (line.empty()) continue;
    if (line[0] == ' ' || line[0] == '\t') {
      // The parts are joined with one blank: "mail = string(256)," followed by an indented
      // "SINGLE-VALUE" becomes "mail = string(256), SINGLE-VALUE". A continuation with no open
      // definition, for instance right after an include, is dropped.
      if (has_pending) {
        pending += ' ';
        pending += trim_left(line, " \t");
      }
      continue;
    }
    flush();
    pending.assign(line);
    // Messages name the line where the definition starts, not the one where it was completed.
    pending_line = line_number;
    has_pending = true;
  }
  // The last definition has no following line to end it.
  flush();
  return result;
}

// Names are resolved against the schema directory, not against the directory of the including
// file. Returns the result of the nested file.
int SchemaParser::handle_include(std::string_view rest, std::string_view current_file) {
  std::string name(trim_left(trim_right(rest, " \t\r\n"), " \t"));
  // Includes stay inside the schema directory: no absolute names, no "..".
  bool acceptable = !name.empty() && name[0] != '/' && name.find('\\') == std::string::npos;
  // Compares whole path components, so "a/../b" is refused while "a..b" passes. The <= lets the
  // loop also look at the part after the last slash.
  for (size_t start = 0; acceptable && start <= name.size();) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    if (name.compare(start, slash - start, "..") == 0) acceptable = false;
    start = slash + 1;
  }
  std::string path = foundation::path_join(schema_.directory_, name);
  std::string text;
  // A file that is refused or cannot be read is logged but returns 0, so it leaves the result of
  // the load unchanged, unlike a missing top file.
  if (!acceptable || !foundation::file_exists(path) || !foundation::read_file(path, text)) {
    log_error("SCHEMA: Failed to Include file {%s}", path.c_str());
    return 0;
  }
  // The stack includes the top file, so kMaxIncludeDepth counts the levels below it. Only files
  // still being read are on the stack; including a file twice in a row is allowed, and its
  // definitions are then simply compared with themselves.
  if (include_stack_.size() > static_cast<size_t>(kMaxIncludeDepth) ||
      std::find(include_stack_.begin(), include_stack_.end(), path) != include_stack_.end()) {
    log_error("SCHEMA: Failed to Include file {%s}", path.c_str());
    log_error("SCHEMA: Include of {%s} refused: it includes itself or nests too deep", path.c_str());
    return 1;
  }
  log_debug("SCHEMA: Include File {%s}", path.c_str());
  include_stack_.push_back(path);
  int result = read_text(text, name);
  include_stack_.pop_back();
  log_debug("SCHEMA: Back to File {%s}", std::string(current_file).c_str());
  return result;
}

int SchemaParser::handle_map(std::string_view rest) {
  // Words that are missing stay empty and are passed on like that, leaving the verdict to
  // define_map. Anything after the second word is ignored.
  std::string_view words[2];
  int count = 0;
  size_t i = 0;
  while (i < rest.size() && count < 2) {
    while (i < rest.size() && is_one_of(rest[i], " \t\r\n")) ++i;
    size_t start = i;
    while (i < rest.size() && !is_one_of(rest[i], " \t\r\n")) ++i;
    if (i > start) words[count++] = rest.substr(start, i - start);
  }
  return schema_.define_map(words[0], words[1]) ? 0 : 1;
}

// ---- Definitions --------------------------------------------------------------

int SchemaParser::process_definition(std::string_view text, int line, std::string_view file_name) {
  std::string file(file_name);
  // The character after the word must be a blank, tab or '=', so a field named "defaultServer" is
  // not taken for the DEFAULT line.
  if (starts_with_ignore_case(text, "DEFAULT") && text.size() > 7 && is_one_of(text[7], " \t=")) {
    // The text is kept as written and only parsed when build_structure meets a member without a
    // definition, so it affects structures further down and an error in it shows up there.
    schema_.default_definition_ = std::string(trim_left(text.substr(7), " \t="));
    return 0;
  }
  // The first '=' separates name and value, so a MATCH pattern may contain further ones.
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    log_error("SCHEMA: Failed to loate '=' in '%s' at line %d", file.c_str(), line);
    return 1;
  }
  std::string_view name = trim_right(text.substr(0, eq), " \t=");
  std::string_view value = trim_left(text.substr(eq + 1), " \t");
  if (value.empty()) {
    log_error("SCHEMA: No Label Define in '%s' at line %d", file.c_str(), line);
    return 1;
  }
  for (const char* word : {"STRUCTURE", "SYSTEM", "REQUIRES", "ALLOWS"})
    if (starts_with_ignore_case(value, word)) return process_structure(name, value, line, file_name);
  return process_field(name, value, line, file_name);
}

// Finds the changed definition waiting for an existing field, or null. The field itself keeps its
// old values until apply_pending_changes, so later definitions of the same load have to be
// compared with, or copied from, the waiting one.
SchemaField* SchemaParser::pending_for(const SchemaField* existing) const {
  for (size_t i = 0; i < schema_.pending_old_.size(); ++i)
    if (schema_.pending_old_[i] == existing) return schema_.pending_new_[i].get();
  return nullptr;
}

// Fills out from the words of a definition without touching the schema. The callers decide whether
// the result is a new field, a repetition or a conflict.
bool SchemaParser::build_field(std::string_view written_name, std::string_view value, SchemaField& out,
                               bool& explicit_id, std::string& error) {
  std::string_view name;
  ItemId id;
  if (!split_written_name(written_name, name, id, explicit_id, error)) return false;
  if (explicit_id) {
    // An explicit id may be in use only by the field of the same name, as happens whenever a file
    // is read again over its own index. For another name it would give two fields one id.
    SchemaField* holder = schema_.field_by_id_locked(id);
    if (holder != nullptr && !equals_ignore_case(holder->name, name)) {
      error = "OID's did not match {" + std::string(written_name) + "} {" + holder->name + "}";
      return false;
    }
    out.id = id;
  } else {
    // The counter is only read here. The callers advance it after adding the field, so a
    // definition that fails or repeats a known one uses up no id.
    out.id = schema_.next_field_id_;
  }
  out.name = std::string(name);
  out.type = kTypeString;
  out.max_length = 0;
  out.flags = 0;
  out.match.reset();
  if (value.empty()) {
    error = "Invalid Schema Variable (NULL)";
    return false;
  }

  static constexpr const char* kSeparators = " ,\t";
  size_t i = 0;
  // The words take effect from left to right, and a later one overrides an earlier one where they
  // touch the same value.
  while (i < value.size()) {
    while (i < value.size() && is_one_of(value[i], kSeparators)) ++i;
    if (i >= value.size()) break;
    size_t start = i;
    std::string_view word;
    if (starts_with_ignore_case(value.substr(i), "MATCH(")) {
      // The pattern is a comma-separated list and may hold blanks, so it
      // runs to the closing bracket rather than to the next separator.
      size_t close = value.find(')', i + 6);
      if (close == std::string_view::npos) {
        error = "Missing Bracket in 'MATCH(...)'";
        return false;
      }
      std::string_view pattern = trim_right(trim_left(value.substr(i + 6, close - i - 6), " \t"), " \t");
      // The pattern and kFlagMatch are set together. An empty "MATCH()" sets neither.
      if (!pattern.empty()) {
        out.match = std::string(pattern);
        out.flags |= kFlagMatch;
      }
      i = close + 1;
      continue;
    }
    while (i < value.size() && !is_one_of(value[i], kSeparators)) ++i;
    word = value.substr(start, i - start);

    struct TypeWord {
      const char* prefix;
      uint8_t type;
    };
    static constexpr TypeWord kPrefixTypes[] = {{"string", kTypeString},
                                                {"bit_string", kTypeBitString},
                                                {"oid_string", kTypeOidString},
                                                {"dn", kTypeDn},
                                                {"binary", kTypeBinary}};
    static constexpr TypeWord kWholeTypes[] = {{"integer", kTypeInteger}, {"bool", kTypeBool}, {"time", kTypeTime}};
    struct FlagWord {
      const char* word;
      uint32_t flag;
    };
    static constexpr FlagWord kFlagWords[] = {
        {"SINGLE-VALUE", kFlagSingleValue}, {"CODED_SSHA", kFlagCodedSsha}, {"CODED_SHA", kFlagCodedSha},
        {"CODED_CRYPT", kFlagCodedCrypt},   {"CODED_MD5", kFlagCodedMd5},   {"ADMIN-MOD", kFlagAdminMod},
        {"SYSTEM-MOD", kFlagSystemMod},     {"MATCH-CASE", kFlagMatchCase},
    };

    bool known = false;
    // These words are matched by their beginning because a length may be attached: "string(256)"
    // gives the string type and a maximum of 256. Without a bracket max_length keeps its value.
    for (const auto& t : kPrefixTypes) {
      if (starts_with_ignore_case(word, t.prefix)) {
        out.type = t.type;
        size_t open = word.find('(');
        if (open != std::string_view::npos) out.max_length = static_cast<int32_t>(leading_number(word.substr(open + 1)));
        known = true;
        break;
      }
    }
    for (const auto& t : kWholeTypes) {
      if (!known && equals_ignore_case(word, t.prefix)) {
        out.type = t.type;
        known = true;
      }
    }
    for (const auto& f : kFlagWords) {
      if (!known && equals_ignore_case(word, f.word)) {
        out.flags |= f.flag;
        known = true;
      }
    }
    if (!known && starts_with_ignore_case(word, "HIDDEN")) {
      // The level is attached to the word: "HIDDEN20" gives 20, stored as 20 << 12 = 0x14000.
      // "HIDDEN" alone gives 0 and "HIDDEN300" is held at 255, the most its eight bits can take.
      long long level = std::clamp(leading_number(word.substr(6)), 0LL, 255LL);
      out.flags = with_hidden_level(out.flags, static_cast<int>(level));
      known = true;
    }
    // A word that is no keyword must name a known field, directly or through a map, so the source
    // has to be defined earlier. A map that leads only to a structure is an error here.
    if (!known) {
      SchemaField* source = schema_.field_by_name_locked(word);
      if (source == nullptr) {
        if (SchemaMap* m = schema_.map_by_name(word)) source = m->field;
      }
      if (source == nullptr) {
        error = "Not Valid Variable {" + std::string(word) + "}";
        return false;
      }
      if (SchemaField* newer = pending_for(source)) source = newer;
      // Everything is replaced, including flags set by words before it. With a plain field mail,
      // "mail, SINGLE-VALUE" is single-valued while "SINGLE-VALUE, mail" is not.
      out.type = source->type;
      out.max_length = source->max_length;
      out.flags = source->flags;
      out.match = source->match;
    }
  }
  return true;
}

// A new name is added at once, a repetition is counted, and a difference is judged by
// definition_count: 0 means that the existing field has so far been known only from the index,
// anything higher that this load has already met a definition of it.
int SchemaParser::process_field(std::string_view name, std::string_view value, int line,
                                std::string_view file_name) {
  std::string file(file_name);
  auto field = std::make_unique<SchemaField>();
  bool explicit_id = false;
  std::string error;
  if (!build_field(name, value, *field, explicit_id, error)) {
    log_error("SCHEMA: Failed to Setup Variable in '%s' at line %d {%s}", file.c_str(), line, error.c_str());
    return 1;
  }
  SchemaField* existing = schema_.field_by_name_locked(field->name);
  if (existing == nullptr) {
    if (SchemaMap* m = schema_.map_by_name(field->name)) {
      // An alias is only ever a second name of its target.
      log_error("SCHEMA: Failed to Setup Variable in '%s' at line %d {%s}", file.c_str(), line,
                ("'" + field->name + "' is a map to '" + (m->field ? m->field->name : m->structure->name) + "'")
                    .c_str());
      return 1;
    }
    field->definition_count = 1;
    schema_.append_field(std::move(field));
    // Only automatic ids come from the counter; an explicit one leaves it where it is.
    if (!explicit_id) item_id_increment_schema(schema_.next_field_id_);
    return 0;
  }
  SchemaField* pending = pending_for(existing);
  // If a change is waiting, that is the definition the files have given in this load, so a
  // repetition must match it and not the old field.
  const SchemaField& current = pending ? *pending : *existing;
  if (same_field_definition(current, *field)) {
    if (field->hidden() != existing->hidden()) {
      log_debug("SCHEMA: '%s' already had 'HIDDENxx' defined, setting to highest security level",
                existing->name.c_str());
      // The stricter level wins whatever the order of the definitions: HIDDEN10 and HIDDEN50 both
      // end at 50. It is applied at once and is not reported as a change.
      int level = std::max(field->hidden(), existing->hidden());
      existing->flags = with_hidden_level(existing->flags, level);
      // Without this, apply_pending_changes would copy the lower level back over the field.
      if (pending) pending->flags = with_hidden_level(pending->flags, level);
    }
    ++existing->definition_count;
    return 0;
  }
  // The files differ from the index. The field is left alone and the new definition is queued,
  // because the stored data has to be checked against it first.
  if (existing->definition_count == 0) {
    // Stored records refer to the field by its id, so the existing id is kept even when the new
    // definition carries another one.
    field->id = existing->id;
    log_error("SCHEMA: Variable '%s' Defined Differently in '%s' at line %d", existing->name.c_str(), file.c_str(),
              line);
    log_error("SCHEMA: Memory: %s", field_printout(*existing).c_str());
    log_error("SCHEMA:   File: %s", field_printout(*field).c_str());
    // Both lists must grow together; pending_for and apply_pending_changes pair them by position.
    schema_.pending_new_.push_back(std::move(field));
    schema_.pending_old_.push_back(existing);
    // From here on the field counts as defined in this load, so another differing definition ends
    // in the -1 below.
    ++existing->definition_count;
    return 1;
  }
  log_error("SCHEMA: Variable '%s' Defined more than once Differently in '%s' at line %d", existing->name.c_str(),
            file.c_str(), line);
  ++existing->definition_count;
  // Two definitions within the files contradict each other, and neither can be preferred, so the
  // whole load counts as broken.
  return -1;
}

// Keeps each field in at most one of the three lists, and the latest mention wins: a field
// inherited as allowed moves to required when a later REQUIRES names it. A STRUCTURE word placed
// after that REQUIRES would move it back.
bool SchemaParser::add_member(SchemaStructure& s, int cls, SchemaField* field) {
  std::vector<SchemaField*>* lists[3] = {&s.system, &s.required, &s.allowed};
  if (std::find(lists[cls]->begin(), lists[cls]->end(), field) != lists[cls]->end()) {
    log_debug("SCHEMA: '%s' already included in '%s' (%s)", field->name.c_str(), s.name.c_str(), kClassNames[cls]);
    return true;
  }
  for (int other = 0; other < 3; ++other) {
    auto it = std::find(lists[other]->begin(), lists[other]->end(), field);
    if (it != lists[other]->end()) {
      lists[other]->erase(it);
      log_debug("SCHEMA: '%s' already included in '%s' as (%s) moving to (%s)", field->name.c_str(),
                s.name.c_str(), kClassNames[other], kClassNames[cls]);
      // One removal is enough, as a field is never in two lists.
      break;
    }
  }
  lists[cls]->push_back(field);
  return true;
}

// Reads the words into out, which is not yet part of the schema, so a structure with an error is
// never added half built. Fields that the members create are different: they go into the schema
// right away.
bool SchemaParser::build_structure(std::string_view written_name, std::string_view value, SchemaStructure& out,
                                   bool& explicit_id, std::string& error) {
  std::string_view name;
  ItemId id;
  if (!split_written_name(written_name, name, id, explicit_id, error)) return false;
  if (explicit_id) {
    SchemaStructure* holder = schema_.structure_by_id(id);
    if (holder != nullptr && !equals_ignore_case(holder->name, name)) {
      error = "OID's did not match {" + std::string(written_name) + "} {" + holder->name + "}";
      return false;
    }
    out.id = id;
  } else {
    out.id = schema_.next_struct_id_;
  }
  out.name = std::string(name);

  // A keyword sets the class for all words after it until the next keyword, so "REQUIRES cn sn
  // ALLOWS mail" gives two required members and one allowed.
  int cls = kNoClass;
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && is_one_of(value[i], " ,\t")) ++i;
    if (i >= value.size()) break;
    size_t start = i;
    int depth = 0;
    // Separators inside square brackets do not end a word, which keeps "mail[string(256),
    // SINGLE-VALUE]" in one piece.
    while (i < value.size() && (depth > 0 || !is_one_of(value[i], " ,\t"))) {
      if (value[i] == '[') ++depth;
      if (value[i] == ']' && depth > 0) --depth;
      ++i;
    }
    std::string_view word = value.substr(start, i - start);

    if (equals_ignore_case(word, "SYSTEM")) { cls = 0; continue; }
    if (equals_ignore_case(word, "REQUIRES")) { cls = 1; continue; }
    if (equals_ignore_case(word, "ALLOWS")) { cls = 2; continue; }
    if (equals_ignore_case(word, "STRUCTURE")) { cls = kInherit; continue; }

    // "name[definition]"; a leading "[id]" belongs to the name.
    size_t name_start = 0;
    // In "[2-200-7]mail[string]" the id ends at position 8, so name_start is 9 and the search for
    // the definition finds the bracket at 13. Starting at 0 would take the id for a definition.
    if (!word.empty() && word[0] == '[') {
      size_t close = word.find(']');
      name_start = close == std::string_view::npos ? word.size() : close + 1;
    }
    std::string_view member = word;
    std::string_view inline_text;
    size_t open = word.find('[', name_start);
    if (open != std::string_view::npos) {
      member = word.substr(0, open);
      std::string_view rest = word.substr(open + 1);
      if (rest.find(']') == std::string_view::npos) {
        error = "Missing ']' on '" + std::string(word) + "'";
        return false;
      }
      inline_text = trim_right(trim_left(rest, " \t"), " \t]");
    }
    std::string_view lookup = member.substr(std::min(name_start, member.size()));

    // Structures are tried before fields, so a name that fits both stands for the structure.
    SchemaMap* map = schema_.map_by_name(lookup);
    SchemaStructure* structure = (map && map->structure) ? map->structure : schema_.structure_by_name(lookup);
    if (structure != nullptr) {
      // Under STRUCTURE the members keep the class they have in the superior. They are copied now,
      // so a later redefinition of the superior does not reach this structure.
      if (cls == kInherit) {
        out.superiors.push_back(structure);
        for (SchemaField* f : structure->system) add_member(out, 0, f);
        for (SchemaField* f : structure->required) add_member(out, 1, f);
        for (SchemaField* f : structure->allowed) add_member(out, 2, f);
      } else if (cls != kNoClass) {
        // Under one of the other keywords the structure is just a group of fields, and all of its
        // members get the current class, even those it only allows.
        for (const auto* list : {&structure->system, &structure->required, &structure->allowed})
          for (SchemaField* f : *list) add_member(out, cls, f);
      }
      continue;
    }
    // A superior has to be defined above the structures that name it, since its members are copied
    // on the spot.
    if (cls == kInherit) {
      error = "Structure Not Defined (" + std::string(member) + ")";
      return false;
    }
    if (cls == kNoClass) {
      error = "STRUCTURE/SYSTEM/REQUIRES/ALLOWS not defined for varaible (" + std::string(member) + ")";
      return false;
    }
    SchemaField* field = (map && map->field) ? map->field : schema_.field_by_name_locked(lookup);
    // A known field without inline text is used as it is. Inline text is built even for a known
    // field, so that a contradiction is noticed.
    if (!inline_text.empty() || field == nullptr) {
      std::string_view definition = inline_text.empty() ? std::string_view(schema_.default_definition_) : inline_text;
      // Through a map the definition is checked against the target; the
      // alias itself never becomes a field.
      std::string written = (map && map->field) ? map->field->name : std::string(member);
      auto created = std::make_unique<SchemaField>();
      bool field_explicit = false;
      if (!build_field(written, definition, *created, field_explicit, error)) return false;
      SchemaField* existing = schema_.field_by_name_locked(created->name);
      if (existing != nullptr) {
        SchemaField* pending = pending_for(existing);
        // The hidden level is ignored by this comparison and, unlike in process_field, not raised
        // to the higher value.
        if (!same_field_definition(pending ? *pending : *existing, *created)) {
          log_error("SCHEMA: %s", existing->name.c_str());
          error = "Variable '" + existing->name + "' Defined Differently";
          return false;
        }
        field = existing;
      } else {
        // This counts as the field's definition in this load. If "mail" is unknown and gets the
        // default here, a later "mail = string(256)" that differs from the default returns -1, so
        // fields should be defined before the structures that use them.
        created->definition_count = 1;
        // The address is taken before the move; the object stays where it is while its owner
        // changes.
        field = created.get();
        schema_.append_field(std::move(created));
        if (!field_explicit) item_id_increment_schema(schema_.next_field_id_);
      }
    }
    add_member(out, cls, field);
  }
  return true;
}

// Follows process_field in its use of definition_count, but a difference from the index is applied
// at once, without a pending list.
int SchemaParser::process_structure(std::string_view name, std::string_view value, int line,
                                    std::string_view file_name) {
  std::string file(file_name);
  auto structure = std::make_unique<SchemaStructure>();
  bool explicit_id = false;
  std::string error;
  if (!build_structure(name, value, *structure, explicit_id, error)) {
    log_error("SCHEMA: Failed to Setup Struture in '%s' at line %d {%s}", file.c_str(), line, error.c_str());
    return 1;
  }
  SchemaStructure* existing = schema_.structure_by_name(structure->name);
  if (existing == nullptr) {
    if (SchemaMap* m = schema_.map_by_name(structure->name)) {
      log_error("SCHEMA: Failed to Setup Struture in '%s' at line %d {%s}", file.c_str(), line,
                ("'" + structure->name + "' is a map to '" + (m->field ? m->field->name : m->structure->name) + "'")
                    .c_str());
      return 1;
    }
    structure->definition_count = 1;
    schema_.structures_.push_back(std::move(structure));
    // As with fields, the counter moves only after the structure is stored and only for an
    // automatic id.
    if (!explicit_id) item_id_increment_schema(schema_.next_struct_id_);
    return 0;
  }
  // The index files do not keep the superior link; the definition brings it.
  if (existing->definition_count == 0) existing->superiors = structure->superiors;
  // The classes are compared one by one, so a field that moves from allowed to required is a
  // difference even though the members are the same.
  if (same_member_set(existing->system, structure->system) && same_member_set(existing->required, structure->required) &&
      same_member_set(existing->allowed, structure->allowed)) {
    ++existing->definition_count;
    return 0;
  }
  if (existing->definition_count == 0) {
    log_error("SCHEMA: Structure '%s' Defined Differently in '%s' at line %d", existing->name.c_str(), file.c_str(),
              line);
    // Only the lists are replaced. The object and its id stay, so pointers from maps and from the
    // superiors of other structures remain valid.
    existing->system = std::move(structure->system);
    existing->required = std::move(structure->required);
    existing->allowed = std::move(structure->allowed);
    // Changed structures are only counted, as the old lists are gone by now.
    ++schema_.structures_redefined_;
    ++existing->definition_count;
    return 1;
  }
  log_error("SCHEMA: Structure '%s' Defined more than once Differently in '%s' at line %d", existing->name.c_str(),
            file.c_str(), line);
  ++existing->definition_count;
  // The structure keeps the lists of the first definition in this load.
  return -1;
}

}  // namespace kestrune::schema
