// Record reader and builder for bin images; see bin_record.h. Every length
// read from an image is checked against the bytes that are really there
// before it is followed, because bins survive crashes and disk faults.
#include "store/bin_record.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "foundation/file_utils.h"
#include "foundation/log.h"
#include "store/bin_format.h"
#include "store/disk_space.h"

namespace kestrune::store {

namespace fmt = bin_format;
namespace fs = std::filesystem;
using foundation::log_error;

namespace {

// Goes through unsigned char because plain char may be signed: an id length byte of 200 would
// otherwise turn negative and become a huge size_t. The offset is not checked here, so callers
// must have bounded it first.
unsigned char byte_at(std::string_view image, std::size_t offset) {
  return static_cast<unsigned char>(image[offset]);
}

// A path named by a stored record is followed only when it resolves to a
// file below the bins folder: a damaged or forged record must not make the
// server read or delete arbitrary files.
std::optional<fs::path> path_inside(std::string_view path_text, std::string_view bins_root) {
  if (bins_root.empty() || path_text.empty()) return std::nullopt;
  std::error_code error;
  // Both paths are canonicalised before they are compared, so symbolic links and ".." steps in the
  // part that exists on disk are resolved first. The weak form also accepts a path whose last
  // components do not exist.
  fs::path root = fs::weakly_canonical(fs::path(std::string(bins_root)), error);
  if (error) return std::nullopt;
  fs::path target = fs::weakly_canonical(fs::path(std::string(path_text)), error);
  if (error) return std::nullopt;
  fs::path relative = target.lexically_relative(root);
  // With root /b, a target /c/x gives "../c/x" and is refused; "." is the root itself and an empty
  // result means no relative path exists. Comparing the whole first component still lets a file
  // named "..x" inside the root pass.
  if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
  return target;
}

}  // namespace

// Folds only A-Z, byte by byte, so the order does not depend on the locale and bytes above 127
// compare unsigned. Folding goes to lower case, which puts "_" (95) before "a" (97). When one DN
// is a prefix of the other, the shorter comes first.
int compare_dn(std::string_view a, std::string_view b) {
  std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool is_terminator(std::string_view image, std::size_t size, std::size_t offset) {
  return offset + fmt::kLengthSize <= size && size <= image.size() && fmt::read_u32(image, offset) == 0;
}

std::optional<std::size_t> next_record_offset(std::string_view image, std::size_t size, std::size_t offset) {
  if (size > image.size() || offset + fmt::kLengthSize > size) return std::nullopt;
  std::uint32_t length = fmt::read_u32(image, offset);
  // The terminator yields nothing, so a caller cannot step past it. A length with the top bit set
  // is refused before it is used for arithmetic.
  if (length == 0 || (length & 0x80000000u)) return std::nullopt;
  std::size_t next = offset + fmt::kLengthSize + length;
  if (next > size) return std::nullopt;
  return next;
}

// Reads only the head of the record: the attributes after the DN are not looked at, so a result
// here does not mean that parse_record would accept the record. The returned view points into the
// image.
std::optional<std::string_view> record_dn(std::string_view image, std::size_t size, std::size_t offset) {
  auto next = next_record_offset(image, size, offset);
  if (!next) return std::nullopt;
  std::size_t at = offset + fmt::kLengthSize;
  std::size_t end = *next;
  // Reading this byte needs no further check, because next_record_offset has already refused a
  // zero length and the body therefore holds at least one byte.
  std::size_t id_length = byte_at(image, at);
  if (id_length == 0) return std::nullopt;
  at += fmt::kIdLengthSize + id_length;
  if (at + fmt::kDnLengthSize > end) return std::nullopt;
  std::uint32_t dn_length = fmt::read_u32(image, at);
  at += fmt::kDnLengthSize;
  if (dn_length == 0 || dn_length > end - at || image[at + dn_length - 1] != '\0') return std::nullopt;
  return image.substr(at, dn_length - 1);
}

// Walks the body with `at`, which never passes `end`. The views in the result point into `image`,
// so they are valid only while its bytes stay unchanged and alive. `reason` is written on failure
// only.
std::optional<ParsedRecord> parse_record(std::string_view image, std::size_t size, std::size_t offset,
                                         std::string* reason) {
  auto fail = [&](const char* why) -> std::optional<ParsedRecord> {
    if (reason) *reason = why;
    return std::nullopt;
  };
  if (size > image.size()) return fail("size beyond image");
  if (offset + fmt::kLengthSize > size) return fail("record length beyond bin");
  std::uint32_t length = fmt::read_u32(image, offset);
  if (length == 0) return fail("terminator");
  if (length & 0x80000000u) return fail("negative record length");
  std::size_t end = offset + fmt::kLengthSize + length;
  if (end > size) return fail("record over run");

  ParsedRecord record;
  record.offset = offset;
  record.length = length;
  std::size_t at = offset + fmt::kLengthSize;
  std::size_t id_length = byte_at(image, at);
  // A cleared record needs only its length and this zero byte. The rest of its body is not
  // examined, and id, DN and attributes stay empty.
  if (id_length == 0) {
    record.cleared = true;
    return record;
  }
  at += fmt::kIdLengthSize;
  // The checks compare a length with the bytes left, `end - at`, rather than adding it to `at`. As
  // `at` is at most `end`, the subtraction cannot wrap, whatever length the image holds.
  if (id_length > end - at) return fail("record id over run");
  record.id = image.substr(at, id_length);
  at += id_length;
  if (fmt::kDnLengthSize > end - at) return fail("DN length over run");
  std::uint32_t dn_length = fmt::read_u32(image, at);
  at += fmt::kDnLengthSize;
  if (dn_length == 0 || dn_length > end - at) return fail("DN over run");
  if (image[at + dn_length - 1] != '\0') return fail("DN without terminating zero");
  record.dn = image.substr(at, dn_length - 1);
  at += dn_length;

  while (true) {
    if (fmt::kAttributeLengthSize > end - at) return fail("attribute list without end mark");
    std::uint32_t attribute_length = fmt::read_u32(image, at);
    if (attribute_length == 0) break;
    std::size_t block_start = at;
    at += fmt::kAttributeLengthSize;
    if (attribute_length > end - at) return fail("attribute over run");
    std::size_t block_end = at + attribute_length;
    RecordAttribute attribute;
    attribute.offset = block_start;
    std::size_t field_length = byte_at(image, at);
    at += fmt::kFieldIdLengthSize;
    if (field_length == 0) return fail("missing field id");
    if (field_length > block_end - at) return fail("field id over run");
    attribute.field_id = image.substr(at, field_length);
    at += field_length;
    if (fmt::kValuesLengthSize > block_end - at) return fail("values length over run");
    std::uint32_t values_length = fmt::read_u32(image, at);
    at += fmt::kValuesLengthSize;
    // The two lengths must agree. For a 4-byte field id and the text value "abc", the values take
    // 4 + 4 + 4 = 12 bytes (word, data with its zero, end mark) and the attribute length is 1 + 4
    // + 4 + 12 = 21; after the first 9 bytes exactly 12 must remain.
    if (values_length != block_end - at) return fail("values length disagrees with attribute length");
    while (true) {
      if (fmt::kValueWordSize > block_end - at) return fail("values without end mark");
      std::uint32_t word = fmt::read_u32(image, at);
      at += fmt::kValueWordSize;
      // Only an all-zero word ends the list. An empty binary value still carries its binary bit,
      // so its word is not zero and it is read as a value with no data.
      if (word == 0) break;
      std::size_t data_length = word & fmt::kValueLengthMask;
      if (data_length > block_end - at) return fail("value over run");
      RecordValue value;
      value.data = image.substr(at, data_length);
      value.in_file = (word & fmt::kValueInFile) != 0;
      value.binary = (word & fmt::kValueBinary) != 0;
      at += data_length;
      attribute.values.push_back(value);
    }
    // An end mark found too early leaves bytes that belong to no value, and the record is rejected
    // instead of skipping them.
    if (at != block_end) return fail("bytes after the values of an attribute");
    record.attributes.push_back(std::move(attribute));
  }
  return record;
}

ValueFileRef value_file_ref(const RecordValue& value, std::string_view bins_root) {
  ValueFileRef ref;
  std::string_view data = value.data;
  std::size_t zero = data.find('\0');
  ref.stored = std::string(data.substr(0, zero));
  // The length counts only when exactly 4 bytes follow the zero. The path "7/k.value" has 9
  // characters, so the data is 9 + 1 + 4 = 14 bytes and 14 - 9 - 1 gives 4. With any other
  // remainder the length stays unset and the file size is not checked later.
  if (zero != std::string_view::npos && data.size() - zero - 1 == fmt::kValueFileLengthSize) {
    ref.length = fmt::read_u32(data, zero + 1);
  }
  fs::path path(ref.stored);
  // Relative paths are placed under the bins folder, absolute ones are kept as they stand. Both
  // then pass through path_inside, so an absolute path is followed only if it also lies below that
  // folder.
  if (!ref.stored.empty() && path.is_relative()) path = fs::path(std::string(bins_root)) / path;
  if (auto inside = path_inside(path.generic_string(), bins_root)) ref.resolved = inside->generic_string();
  return ref;
}

std::optional<std::string> read_record_value(const RecordValue& value, std::string_view bins_root) {
  if (!value.in_file) return std::string(value.data);
  ValueFileRef ref = value_file_ref(value, bins_root);
  std::ifstream in;
  if (ref.resolved) in.open(*ref.resolved, std::ios::binary);
  if (!ref.resolved || !in) {
    log_error("Failed to open file: {%s} - nld_SearchRequest", ref.stored.c_str());
    return std::nullopt;
  }
  std::string bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
  // A record that stores no length accepts the file whatever its size; otherwise the sizes must
  // match exactly, since a partial value cannot be told from a whole one by its content.
  if (ref.length && bytes.size() != *ref.length) {
    log_error("BIN_BASE: Value file {%s} holds %d bytes where its record says %d - value left out",
              ref.stored.c_str(), static_cast<int>(bytes.size()), static_cast<int>(*ref.length));
    return std::nullopt;
  }
  return bytes;
}

void remove_record_value_files(const ParsedRecord& record, std::string_view bins_root) {
  for (const auto& attribute : record.attributes) {
    for (const auto& value : attribute.values) {
      if (!value.in_file) continue;
      ValueFileRef ref = value_file_ref(value, bins_root);
      if (!ref.resolved) continue;
      std::error_code ignored;
      // The error is dropped on purpose: a file that is already gone or cannot be deleted must not
      // keep the remaining value files from being removed.
      fs::remove(*ref.resolved, ignored);
    }
  }
}

bool value_file_name_allowed(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ';' || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

// Writes a value file whole and durably (temporary, fsync, rename, mode
// 0600 like the bins): the bin that names it is durable too, and a value
// file half written would come back as a value cut short.
bool write_value_file(const std::string& path, const std::string& bytes) {
  foundation::SafeFile file;
  if (file.open(path) && file.write(bytes) && file.commit()) return true;
  note_write_failure(file.error_number());
  return false;
}

// The path a record stores for a value file: relative to the bins folder, so
// a work area copied or moved elsewhere keeps its large values.
std::string stored_value_path(const std::string& full, std::string_view bins_root) {
  std::string root = foundation::path_strip_trailing_separator(bins_root);
  // The "/" test after the prefix keeps a sibling folder from matching: with root /srv/bins,
  // "/srv/bins/3/a.value" becomes "3/a.value", while "/srv/bins2/a.value" is stored in full. At
  // least one character must follow the separator.
  if (root.empty() || full.size() <= root.size() + 1 || full.compare(0, root.size(), root) != 0 ||
      full[root.size()] != '/') {
    return full;
  }
  return full.substr(root.size() + 1);
}

}  // namespace

std::optional<RecordImage> build_record_image(const FieldCatalog& catalog, std::string_view record_id,
                                              std::string_view printed_record_id, const Entry& entry,
                                              const RecordBuildOptions& options) {
  // The id length is stored in one byte, hence the limit of 255, and a zero there would mark the
  // record as cleared, hence no empty id.
  if (!entry.dn || record_id.empty() || record_id.size() > 255) return std::nullopt;
  RecordImage image;
  // Failures after this point must leave through abandon: value files may already be on disk, and
  // no record would ever name them.
  auto abandon = [&]() -> std::optional<RecordImage> {
    for (const auto& path : image.value_files) std::remove(path.c_str());
    return std::nullopt;
  };

  std::string body;
  body.push_back(static_cast<char>(record_id.size()));
  body.append(record_id);
  fmt::append_u32(body, static_cast<std::uint32_t>(entry.dn->size() + 1));
  body.append(*entry.dn);
  body.push_back('\0');

  for (const auto& attribute : entry.attributes) {
    auto field = catalog.field_for_name(attribute.name);
    if (!field || field->id.empty() || field->id.size() > 255) return abandon();
    std::string values;
    int position = 0;
    for (const auto& value : attribute.values) {
      ++position;
      std::uint32_t word = field->binary ? fmt::kValueBinary : 0;
      std::string_view data = value.bytes;
      std::string text_copy;
      if (!field->binary && (data.empty() || data.back() != '\0')) {
        // Text values are stored with their terminating zero whatever the caller handed in.
        text_copy.assign(data);
        text_copy.push_back('\0');
        data = text_copy;
      }
      std::string file_path;
      // The size is taken after the terminating zero was added. At the default limit of 2000, a
      // text of 1999 characters goes to a file while a binary value of 1999 bytes stays inline. A
      // limit of 0 keeps every value inline.
      if (options.var_file_size > 0 && data.size() >= options.var_file_size) {
        if (value_file_name_allowed(attribute.name) && !options.directory.empty()) {
          std::string name(printed_record_id.size() + attribute.name.size() + 32, '\0');
          int written = std::snprintf(name.data(), name.size(), fmt::kValueFilePattern,
                                      std::string(printed_record_id).c_str(), attribute.name.c_str(), position);
          name.resize(static_cast<std::size_t>(std::max(written, 0)));
          file_path = (fs::path(options.directory) / name).generic_string();
          if (write_value_file(file_path, std::string(data))) {
            image.value_files.push_back(file_path);
          } else {
            log_error("Failed to create File: {%s}", file_path.c_str());
            // An empty path means that the value stays in the record. A failed write or an
            // attribute name unfit for a file name therefore costs no data, only a larger bin.
            file_path.clear();
          }
        } else {
          log_error("Failed to create File: {%s}", attribute.name.c_str());
        }
      }
      if (!file_path.empty()) {
        file_path = stored_value_path(file_path, options.bins_root);
        file_path.push_back('\0');
        // The length is that of the value itself, taken before `data` is switched to the path text
        // below. read_record_value compares the file with it.
        fmt::append_u32(file_path, static_cast<std::uint32_t>(data.size()));
        word |= fmt::kValueInFile;
        data = file_path;
      }
      // A larger size would spill into the two flag bits of the value word.
      if (data.size() > fmt::kValueLengthMask) return abandon();
      fmt::append_u32(values, word | static_cast<std::uint32_t>(data.size()));
      values.append(data);
    }
    fmt::append_u32(values, 0);
    std::size_t block_length = fmt::kFieldIdLengthSize + field->id.size() + fmt::kValuesLengthSize + values.size();
    fmt::append_u32(body, static_cast<std::uint32_t>(block_length));
    body.push_back(static_cast<char>(field->id.size()));
    body.append(field->id);
    fmt::append_u32(body, static_cast<std::uint32_t>(values.size()));
    body.append(values);
  }
  fmt::append_u32(body, 0);
  // The readers here refuse a length with the top bit set, so a body of 2 GiB or more could be
  // written but never read back.
  if (body.size() >= 0x80000000u) return abandon();
  image.bytes.reserve(body.size() + fmt::kLengthSize);
  fmt::append_u32(image.bytes, static_cast<std::uint32_t>(body.size()));
  image.bytes.append(body);
  return image;
}

namespace {
// Shared by the reader that reports it and by scan_image, which recognises this kind of damage by
// comparing the text. Changing it in one place only would leave negative_length false.
constexpr std::string_view kNegativeLength = "negative record length";
}  // namespace

// The size is cut to the image, so the later checks against size_ alone also keep reads inside the
// image.
BinRecordReader::BinRecordReader(std::string_view image, std::size_t size, Reporter reporter)
    : image_(image), size_(std::min(size, image.size())), reporter_(std::move(reporter)) {}

bool BinRecordReader::damage(std::size_t at, std::string_view reason) const {
  if (reporter_) reporter_(at, reason);
  return false;
}

bool BinRecordReader::next() {
  if (damaged_) return false;
  offset_ = started_ ? next_ : 0;
  started_ = true;
  // A record whose length leads nowhere ends the walk: what follows it
  // cannot be found.
  damaged_ = true;
  if (offset_ + fmt::kLengthSize > size_) return damage(offset_, "record length beyond bin");
  std::uint32_t length = fmt::read_u32(image_, offset_);
  if (length & 0x80000000u) return damage(offset_, kNegativeLength);
  damaged_ = false;
  // Reaching the terminator is a normal end: damaged_ stays false and offset_ is left on the
  // terminator, from which scan_image computes terminator_end.
  if (length == 0) return false;
  next_ = offset_ + fmt::kLengthSize + length;
  if (next_ > size_) {
    damaged_ = true;
    return damage(offset_, "record over run");
  }
  return true;
}

// Valid only after next() returned true, which guarantees a body of at least one byte.
bool BinRecordReader::cleared() const { return byte_at(image_, offset_ + fmt::kLengthSize) == 0; }

std::optional<std::string_view> BinRecordReader::dn() const {
  if (cleared()) return std::nullopt;
  // A head that does not parse is reported; the walk goes on past it.
  auto dn = record_dn(image_, size_, offset_);
  if (!dn) damage(offset_, "malformed record head");
  return dn;
}

// Like dn(), reports a malformed record but leaves damaged_ unset, because the record's length is
// still good and next() can move past it. The caller decides whether to go on.
std::optional<ParsedRecord> BinRecordReader::parse() const {
  std::string reason;
  auto record = parse_record(image_, size_, offset_, &reason);
  if (!record) damage(offset_, reason);
  return record;
}

ImageScan scan_image(std::string_view image, std::size_t size, bool deep) {
  ImageScan scan;
  BinRecordReader reader(image, size, [&](std::size_t offset, std::string_view reason) {
    scan.bad_offset = offset;
    scan.negative_length = reason == kNegativeLength;
  });
  while (reader.next()) {
    if (reader.cleared()) {
      scan.cleared.emplace_back(reader.offset(), reader.extent());
      continue;
    }
    std::optional<std::string_view> dn;
    if (deep) {
      auto record = reader.parse();
      if (record) dn = record->dn;
    } else {
      dn = reader.dn();
    }
    // A used record without a readable DN ends the scan with `sound` still false and bad_offset
    // set by the reporter. The counts and DN range gathered so far then cover only the records
    // before it.
    if (!dn) return scan;
    ++scan.used_records;
    // The DNs are copied into strings because `dn` is a view into the image, and the scan result
    // may outlive it.
    if (!scan.lowest_dn || compare_dn(*dn, *scan.lowest_dn) < 0) scan.lowest_dn = std::string(*dn);
    if (!scan.highest_dn || compare_dn(*dn, *scan.highest_dn) > 0) scan.highest_dn = std::string(*dn);
  }
  if (reader.damaged()) return scan;
  scan.sound = true;
  // Everything up to here is in use, including the 4 bytes of the terminator: a bin with no
  // records gives 0 + 4 = 4. Bytes between this point and `size` are not examined and do not make
  // the image unsound.
  scan.terminator_end = reader.offset() + fmt::kLengthSize;
  return scan;
}

}  // namespace kestrune::store
