// Reading and building single bin records. The reader trusts nothing in the
// image: a damaged bin yields "malformed", never a read past its end. The
// builder is the only code that lays out a record; both follow bin_format.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/entry.h"

namespace kestrune::store {

// What the store needs from the schema to lay out and read back records:
// attribute names resolve to field ids, and ids back to names. The schema
// implements it; tests use a small table.
struct FieldRef {
  std::string id;       // the field's ItemId bytes
  std::string name;     // the field's own name
  bool binary = false;  // field type binary: values stored with their exact length
};

class FieldCatalog {
 public:
  virtual ~FieldCatalog() = default;
  // The field named `name` (ASCII case ignored, maps not consulted), created
  // as a string field when missing. Nothing when it cannot be created.
  virtual std::optional<FieldRef> field_for_name(std::string_view name) const = 0;
  // The field whose id equals `id`, or nothing.
  virtual std::optional<FieldRef> field_for_id(std::string_view id) const = 0;
};

struct RecordValue {
  std::string_view data;  // value bytes, or the value file path including its zero
  bool in_file = false;
  bool binary = false;
};

struct RecordAttribute {
  std::size_t offset = 0;  // of the attribute length field, within the image
  std::string_view field_id;
  std::vector<RecordValue> values;
};

struct ParsedRecord {
  std::size_t offset = 0;  // of the record length field
  std::uint32_t length = 0;  // body length; the extent is length + 4
  bool cleared = false;
  std::string_view id;
  std::string_view dn;  // without its terminating zero
  std::vector<RecordAttribute> attributes;
};

// The record whose length field is at `offset` within the first `size` bytes
// of `image`. Nothing when the record is the terminator, runs past `size` or
// is malformed inside; `reason` (optional) then says why.
std::optional<ParsedRecord> parse_record(std::string_view image, std::size_t size, std::size_t offset,
                                         std::string* reason = nullptr);

// Offset of the record after the one at `offset` (which must be a record, not
// the terminator), or nothing when the record runs past `size`.
std::optional<std::size_t> next_record_offset(std::string_view image, std::size_t size, std::size_t offset);

// True when `offset` holds the terminator (a zero length) within `size`.
bool is_terminator(std::string_view image, std::size_t size, std::size_t offset);

// The DN of the used record at `offset` without building the whole record;
// nothing for a cleared, truncated or malformed record head.
std::optional<std::string_view> record_dn(std::string_view image, std::size_t size, std::size_t offset);

// The value itself: inline data as stored (text values keep their zero), or
// the whole content of its value file. A value file is only read when its
// path resolves inside `bins_root` (a relative path is taken from there); an
// unreadable one logs "Failed to open file: {%s} - nld_SearchRequest" and
// one shorter or longer than its record says is logged too; both give
// nothing, so the entry is served without that value.
std::optional<std::string> read_record_value(const RecordValue& value, std::string_view bins_root);

// A value file named by a record: its path as stored, where it lies, and the
// value's length when the record keeps it.
struct ValueFileRef {
  std::string stored;                        // the path text of the record
  std::optional<std::string> resolved;       // nothing: outside the bins folder
  std::optional<std::uint32_t> length;       // value bytes the file must hold
};
ValueFileRef value_file_ref(const RecordValue& value, std::string_view bins_root);
// Value files named by the record: removed when the record goes away so that
// they do not pile up beside the bin. Only paths inside `bins_root` are touched.
void remove_record_value_files(const ParsedRecord& record, std::string_view bins_root);

// Where a value file for an attribute may be named after it: letters, digits,
// ";" and "-" only, so that no name can climb out of the bin directory.
bool value_file_name_allowed(std::string_view attribute_name);

struct RecordImage {
  std::string bytes;                     // length field plus body
  std::vector<std::string> value_files;  // files written for this image
};

struct RecordBuildOptions {
  std::string directory;            // the entry's bin directory; value files go here
  std::size_t var_file_size = 2000;  // bin_var_file_size: values this long go to files
  std::string bins_root;            // value file paths are stored relative to it
};

// Lays out the record for `entry` (whose DN must be set) with record id
// `record_id` (ItemId bytes, at most 255) and its printed form. Attributes
// and values keep the entry's order. Nothing when the DN is missing, the id
// is too long, or a field cannot be resolved; value files already written
// are then removed again.
std::optional<RecordImage> build_record_image(const FieldCatalog& catalog, std::string_view record_id,
                                              std::string_view printed_record_id, const Entry& entry,
                                              const RecordBuildOptions& options);

// The one cursor over the records of a bin image, for every walk over
// records: it ends at the terminator, and at damage - a length running past
// the bin, or a record that does not parse - which it reports once through
// the reporter (offset and reason) instead of each walk guessing what to do.
class BinRecordReader {
 public:
  using Reporter = std::function<void(std::size_t offset, std::string_view reason)>;
  // `image` must stay unchanged while the reader is used (the caller holds
  // the bin's read lock).
  BinRecordReader(std::string_view image, std::size_t size, Reporter reporter = nullptr);
  // Moves to the next record (the first one on the first call); false at
  // the end of the records or at damage.
  bool next();
  std::size_t offset() const { return offset_; }
  // Length field plus body.
  std::size_t extent() const { return next_ - offset_; }
  bool cleared() const;
  // The DN of a used record; nothing for a cleared one.
  std::optional<std::string_view> dn() const;
  // The record parsed through its values; nothing (reported) when malformed.
  std::optional<ParsedRecord> parse() const;
  // True when the walk ended at a length that leads nowhere.
  bool damaged() const { return damaged_; }

 private:
  bool damage(std::size_t at, std::string_view reason) const;

  std::string_view image_;
  std::size_t size_;
  Reporter reporter_;
  std::size_t offset_ = 0;
  std::size_t next_ = 0;
  bool started_ = false;
  bool damaged_ = false;
};

// Result of walking a whole image: where the terminator ends, where the walk
// stopped when the image is damaged, and the used/cleared records seen.
struct ImageScan {
  bool sound = false;
  bool negative_length = false;  // a length with the top bit set
  std::size_t bad_offset = 0;    // record at which a damaged walk stopped
  std::size_t terminator_end = 0;
  std::vector<std::pair<std::size_t, std::size_t>> cleared;  // (offset, extent)
  std::optional<std::string> lowest_dn;
  std::optional<std::string> highest_dn;
  std::size_t used_records = 0;
};

// Walks the records of `image[0, size)`. With `deep` every used record is
// also parsed through its values (the record rules a verifying write checks);
// without it only the record lengths are followed.
ImageScan scan_image(std::string_view image, std::size_t size, bool deep);

// ASCII case-insensitive three-way comparison used for the DN range.
int compare_dn(std::string_view a, std::string_view b);

}  // namespace kestrune::store
