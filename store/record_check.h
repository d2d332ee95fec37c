// The record integrity check: walks one bin record byte by byte against the
// layout of bin_format.h and the schema's field ids, and writes a report a
// person can follow to the damaged byte ("lot=" is the offset in the bin).
// It serves the data manager's start-up check, the "-schema" command and the
// verification bin_add runs after a change.
//
// The one idea: the checked image is untrusted. Every length is compared
// with what is left before it is followed, values are printed from their
// stated length only (binary ones in hex), and values of coded or hidden
// fields never reach the report or the log.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/bin.h"

namespace kestrune::schema {
class Schema;
}

namespace kestrune::store {

// What the check needs to know of a field named by a record.
struct CheckField {
  std::string name;
  bool binary = false;
  // Coded (password) or hidden fields: their values are shown as a mask.
  bool masked = false;
};

// The field whose id bytes equal `field_id`, or nothing (an unknown id).
using CheckFieldLookup = std::function<std::optional<CheckField>(std::string_view field_id)>;

// Lookup over `schema`, which must outlive the returned function.
CheckFieldLookup schema_check_fields(const schema::Schema& schema);

// Where report lines go. Each line is written to `file` (when given) with a
// carriage return and line feed. With `EveryLine` the lines of a record are
// logged as "CHECK:%s" once its verdict is known: at debug level when it is
// sound (they hold every value, mail addresses and phone numbers included,
// and thousands of them would rotate the banner out of the log), at info when
// it is damaged; `summary` lines go at info at once. With `OnFailure` lines
// are held and logged only when the check fails, so the verification after
// every change does not flood the main log with sound records.
//
// `Silent` makes no line at all, so only the verdict is known: the
// verification after every change checks whole bins of sound records and
// would otherwise spend most of a write printing lines it then drops. It
// checks again with a report only when a bin fails.
class CheckReport {
 public:
  enum class Echo { EveryLine, OnFailure, None, Silent };

  explicit CheckReport(std::FILE* file = nullptr, Echo echo = Echo::EveryLine) : file_(file), echo_(echo) {}
  // True when lines are dropped unmade; callers skip building their arguments.
  bool silent() const { return echo_ == Echo::Silent; }
  CheckReport(const CheckReport&) = delete;
  CheckReport& operator=(const CheckReport&) = delete;

  [[gnu::format(printf, 2, 3)]] void line(const char* format, ...);
  // A line about the whole check (counts, the bin being checked), logged at
  // info whatever the echo, except when silent.
  [[gnu::format(printf, 2, 3)]] void summary(const char* format, ...);
  // Logs the held lines at info and forgets them.
  void failed();
  // Held lines of a sound record: logged at debug (EveryLine) or dropped.
  void passed();
  // Every line made so far, except with OnFailure, which keeps none.
  const std::vector<std::string>& lines() const { return all_; }

 private:
  std::string made(const char* format, va_list values);
  void keep(std::string text, bool at_info);

  std::FILE* file_;
  Echo echo_;
  std::vector<std::string> held_;
  std::vector<std::string> all_;
};

struct RecordCheck {
  bool sound = false;
  // Offset of the following record (meaningful only when sound).
  std::size_t next = 0;
};

// Checks the record whose length field lies at `offset` of the first `size`
// bytes of `image`; `index` is its position in the bin for the report.
RecordCheck check_record(CheckReport& report, std::string_view image, std::size_t size, std::size_t offset,
                         int index, const CheckFieldLookup& fields);

struct BinCheck {
  bool sound = true;
  int records = 0;        // records checked
  int bad_record = -1;    // index of the first unsound record
  std::size_t bad_offset = 0;
};

// Checks every record from the first, stopping at the first unsound one. The
// caller holds a read lock (or owns the bin outright). A bin holding only its
// terminator passes.
BinCheck check_bin(CheckReport& report, const Bin& bin, const CheckFieldLookup& fields);
BinCheck check_image(CheckReport& report, std::string_view image, std::size_t size,
                     const CheckFieldLookup& fields);

// The BinOptions::checker for bin_add and bin_remove with verification on:
// the full record rules above, lines logged only for a failing bin.
BinChecker record_check_bin_checker(const schema::Schema& schema);
// The BinOptions::record_checker with verification on: the same rules on the
// one record a change wrote.
RecordChecker record_check_record_checker(const schema::Schema& schema);

// How a value appears in the report: masked, hex for binary data (at most
// 64 bytes shown), text with control and non-ASCII octets as "\XX"; at most
// 200 characters of text.
std::string check_value_text(std::string_view data, bool binary, bool in_file, bool masked);

}  // namespace kestrune::store
