// The one LDIF reader of the server (RFC 2849), beside the one writer: the
// import, the fast import and the point-in-time replay read records with it.
//
// The one idea: a record is read exactly as written or refused with its line
// number. Folded lines are joined, base64 values keep every octet (a zero
// octet included), "version: 1" and comments are understood, change records
// come out as changes, and a value given by URL (":<") is refused rather
// than read from a file the LDIF names.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "exchange/ldif_writer.h"

namespace kestrune::exchange {

// A record as read: a content record comes out as an add.
struct LdifRecord {
  LdifChangeRecord change;
  bool content = false;  // written without "changetype:"
  int line = 0;          // of its "dn:" line
};

class LdifReader {
 public:
  // `input` must outlive the reader.
  explicit LdifReader(std::istream& input);

  // The next record. False at the end (`error` empty) or on a record that
  // does not read (`error` = "line N: reason"; the reader then goes on at the
  // next record).
  bool next(LdifRecord& record, std::string& error);

  int line() const { return line_; }
  std::uint64_t position() const { return position_; }

 private:
  // One logical line (continuations joined); false at the end of a record
  // (blank line) or of the input.
  bool logical_line(std::string& text, int& number);
  bool physical_line(std::string& text);
  void skip_record();

  std::istream& input_;
  int line_ = 0;
  std::uint64_t position_ = 0;
  bool have_peek_ = false;
  std::string peek_;
  bool at_end_ = false;
  bool first_record_ = true;
  // Comment lines of the record being read (without "#" and one blank),
  // handed out in its change's comments: the day files keep each change's
  // instant there.
  std::vector<std::string> comments_;
};

}  // namespace kestrune::exchange
