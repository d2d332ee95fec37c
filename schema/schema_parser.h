// The reader of the schema definition language: definition files with
// "#include" and "#map" lines, continuation lines, DEFAULT, field and
// structure definitions. It writes straight into the Schema it is given and
// reports every problem with the file name and line number.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "schema/schema.h"

namespace kestrune::schema {

class SchemaParser {
 public:
  // `schema` must outlive the parser; its directory is where files are found.
  explicit SchemaParser(Schema& schema) : schema_(schema) {}
  SchemaParser(const SchemaParser&) = delete;
  SchemaParser& operator=(const SchemaParser&) = delete;

  // Opens `file_name` in the schema directory ("SCHEMA: Failed to load file"
  // when missing, result 1) and reads it with everything it includes.
  // 0: every definition agreed with the schema; -1: broken; other: errors or
  // changes that the stored data must be checked against.
  int read_top_file(std::string_view file_name);

  // Reads one file image as if it were a file called `file_name` (used by
  // read_top_file, by includes and by tests and the fuzz target).
  int read_text(std::string_view text, std::string_view file_name);

  // Processes one complete definition (the text of a line and its
  // continuations). Result 0, 1 or -1 as the definition agreed, differed or
  // broke the schema.
  int process_definition(std::string_view text, int line, std::string_view file_name);

  // Builds a field from a written name ("[1.2.3]name" or "name") and its
  // definition text, without adding it. False with `error` set on failure.
  // `explicit_id` tells whether the name carried its own id.
  bool build_field(std::string_view written_name, std::string_view value, SchemaField& out, bool& explicit_id,
                   std::string& error);

  // Deepest include nesting; deeper includes (and any include cycle) are
  // refused so that a file including itself cannot exhaust the stack.
  static constexpr int kMaxIncludeDepth = 16;
  // Longest piece of a line read at once; longer lines are read in pieces.
  static constexpr size_t kMaxLine = 1022;

 private:
  int read_file(const std::string& path, std::string_view shown_name);
  int handle_include(std::string_view rest, std::string_view current_file);
  int handle_map(std::string_view rest);
  int process_field(std::string_view name, std::string_view value, int line, std::string_view file_name);
  int process_structure(std::string_view name, std::string_view value, int line, std::string_view file_name);
  bool build_structure(std::string_view written_name, std::string_view value, SchemaStructure& out,
                       bool& explicit_id, std::string& error);
  bool add_member(SchemaStructure& s, int cls, SchemaField* field);
  SchemaField* pending_for(const SchemaField* existing) const;

  Schema& schema_;
  std::vector<std::string> include_stack_;
};

// The same-definition rule: type, maximum length, name, match (without case)
// and flags agree, the hidden level left out.
bool same_field_definition(const SchemaField& a, const SchemaField& b);

}  // namespace kestrune::schema
