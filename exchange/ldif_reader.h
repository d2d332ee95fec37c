// Reading LDIF (RFC 2849) records - change records and content records -
// from outside text. The one idea: the reader is the inverse of
// ldif_writer.h (unfolding, "::" base64, comments, CR LF or LF line ends)
// and checks every line, so a damaged file gives a clear error naming the
// line and never a half-understood change.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/ldif_writer.h"

namespace kestrune::exchange {

struct LdifReadRecord {
  LdifChangeRecord record;  // a content record reads as kAdd
  std::size_t line = 0;     // where the record starts (1-based)
};

class LdifReader {
 public:
  explicit LdifReader(std::string_view text) : text_(text) {}

  // The next record; nothing at the end or on an error (then error() is
  // set and every later call also gives nothing).
  std::optional<LdifReadRecord> next();
  const std::string& error() const { return error_; }

 private:
  // The next logical line (unfolded), without its line end; false at the end.
  bool logical_line(std::string& line, std::size_t& number);
  bool fail(std::size_t line, const std::string& why);

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t line_number_ = 0;
  std::string error_;
};

// Splits "name: value", "name:: base64" or "name:< url" (refused: this
// server reads no file a record names). False for anything else.
bool ldif_split_line(std::string_view line, std::string& name, std::string& value, std::string& error);

}  // namespace kestrune::exchange
