// The record integrity check over raw bin images; see record_check.h.
#include "store/record_check.h"

#include <cstdarg>

#include "foundation/log.h"
#include "schema/item_id.h"
#include "schema/schema.h"
#include "store/bin_format.h"
#include "store/bin_record.h"

namespace kestrune::store {

namespace fmt = bin_format;

namespace {

constexpr std::size_t kShownBinaryBytes = 64;
// Limits the escaped output, not the input. The test runs before each character, so an escape
// begun at 199 characters still goes out whole and the text can reach 202 before the "...".
constexpr std::size_t kShownTextChars = 200;
constexpr const char* kMask = "********";

int as_int(std::size_t value) { return static_cast<int>(value); }

// Callers first make sure the whole word lies inside the image: in `check_record` each call comes
// after a bounds test on the same offset.
std::uint32_t word_at(std::string_view image, std::size_t offset) { return fmt::read_u32(image, offset); }

// Lengths are read unsigned, so a stored -1 arrives as 0xFFFFFFFF. Testing the top bit catches it
// before it is added to an offset as a length of about 4 GB.
bool negative(std::uint32_t word) { return (word & 0x80000000u) != 0; }

// Bytes [from, to) of the image, clipped to `limit`: what can be shown of a
// field whose stated length may lie.
std::string_view clipped(std::string_view image, std::size_t from, std::size_t to, std::size_t limit) {
  // Must come before `substr`, which throws when the start lies past the end of the view. `limit`
  // itself must not exceed the image size. Example: from 90, to 200, limit 100 gives the 10 bytes
  // 90 to 99.
  if (from >= limit) return {};
  if (to > limit) to = limit;
  if (to < from) return {};
  return image.substr(from, to - from);
}

std::string printed_id(std::string_view id) { return schema::ItemId::from_bytes(id).printed(); }

// `limit` is compared with the whole of `out`, including what it held before the call. The
// backslash is escaped too (as \5C), so a literal "\0A" in the data can't be mistaken for an
// escaped line feed.
void append_escaped(std::string& out, std::string_view text, std::size_t limit) {
  static const char kHex[] = "0123456789ABCDEF";
  // Unsigned, because a byte of 0x80 or more in a signed char would make `c >> 4` a negative index
  // into `kHex`.
  for (unsigned char c : text) {
    if (out.size() >= limit) {
      out += "...";
      return;
    }
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += '\\';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

std::string dn_text(std::string_view dn) {
  // Only one closing zero is dropped; any other zero byte stays visible as \00.
  if (!dn.empty() && dn.back() == '\0') dn.remove_suffix(1);
  std::string out;
  append_escaped(out, dn, kShownTextChars);
  return out;
}

}  // namespace

// Formats in two passes: the first only measures, the second writes into a string of that size. An
// empty result or a formatting error gives an empty string.
std::string CheckReport::made(const char* format, va_list values) {
  va_list copy;
  // The measuring pass uses up its argument list, so it gets a copy and `values` stays fresh for
  // the second pass.
  va_copy(copy, values);
  int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (length > 0) {
    // One byte more than the text, since `vsnprintf` also writes a closing zero; the later resize
    // cuts it off again.
    text.resize(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, values);
    text.resize(static_cast<std::size_t>(length));
  }
  return text;
}

// The file receives each line at once whatever the echo, while the log may have to wait for the
// verdict. A summary line can therefore appear in the log ahead of record lines made before it.
void CheckReport::keep(std::string text, bool at_info) {
  if (file_) {
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fputs("\r\n", file_);
  }
  const bool logged = echo_ == Echo::EveryLine || echo_ == Echo::OnFailure;
  if (at_info && logged) {
    foundation::log_info("CHECK:%s", text.c_str());
  } else if (logged) {
    held_.push_back(text);
  }
  // The verification after every change keeps no history: a bin of
  // thousands of records would otherwise pile up lines on each add.
  if (echo_ != Echo::OnFailure) all_.push_back(std::move(text));
}

void CheckReport::line(const char* format, ...) {
  // Saves the formatting only. The caller's arguments have been evaluated by now, which is why
  // `check_record` asks `silent()` before it builds costly ones.
  if (silent()) return;
  va_list values;
  va_start(values, format);
  std::string text = made(format, values);
  va_end(values);
  keep(std::move(text), false);
}

void CheckReport::summary(const char* format, ...) {
  if (silent()) return;
  va_list values;
  va_start(values, format);
  std::string text = made(format, values);
  va_end(values);
  keep(std::move(text), true);
}

// Emptying `held_` here and in `passed` keeps one record's lines from being logged under the
// verdict of the next.
void CheckReport::failed() {
  for (const std::string& held : held_) foundation::log_info("CHECK:%s", held.c_str());
  held_.clear();
}

void CheckReport::passed() {
  if (echo_ == Echo::EveryLine) {
    for (const std::string& held : held_) foundation::log_debug("CHECK:%s", held.c_str());
  }
  held_.clear();
}

std::string check_value_text(std::string_view data, bool binary, bool in_file, bool masked) {
  // Comes before any look at the data, and the mask has a fixed width, so this text gives away
  // neither the value nor its length.
  if (masked) return kMask;
  std::string out;
  // A binary value kept in a file is left out here: its data holds the file's path, which is shown
  // as text.
  if (binary && !in_file) {
    static const char kHex[] = "0123456789abcdef";
    out = "0x";
    // Counts data bytes, each giving two digits: a value of 100 bytes shows "0x", 128 digits and
    // "...".
    std::size_t shown = std::min(data.size(), kShownBinaryBytes);
    for (std::size_t i = 0; i < shown; ++i) {
      auto c = static_cast<unsigned char>(data[i]);
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
    if (shown < data.size()) out += "...";
    return out;
  }
  // A text value ends with its zero byte; a value file's path too, and the
  // value's length may follow that zero.
  if (in_file) data = data.substr(0, data.find('\0'));
  if (!data.empty() && data.back() == '\0') data.remove_suffix(1);
  append_escaped(out, data, kShownTextChars);
  return out;
}

// The returned function holds a reference to the schema but asks it afresh on each call. The
// field's name is copied into the `CheckField`.
CheckFieldLookup schema_check_fields(const schema::Schema& schema) {
  return [&schema](std::string_view field_id) -> std::optional<CheckField> {
    const schema::SchemaField* field = schema.field_by_id(schema::ItemId::from_bytes(field_id));
    if (!field) return std::nullopt;
    return CheckField{field->name, field->type == schema::kTypeBinary, field->coded() || field->hidden() > 0};
  };
}

// Walks record, attributes and values with three nested cursors: `o`, `a` and `q`. Each level's
// end is cut to the one around it (`be` <= `rend` <= `size`). An item's line is printed before its
// lengths are judged, so the report shows the damaged item just above its failure. `sound` stays
// false until the record's end is reached, so each early return is a failure unless it sets it.
RecordCheck check_record(CheckReport& report, std::string_view image, std::size_t size, std::size_t o, int index,
                         const CheckFieldLookup& fields) {
  RecordCheck result;
  size = std::min(size, image.size());
  // `what` serves as the format string and must hold exactly one %d, for the index.
  auto record_failed = [&](const char* what) {
    report.line(what, index);
    report.line("     Data Stability Failed: lot=%d", as_int(o));
    return result;
  };
  if (o + fmt::kLengthSize > size) {
    report.line("     %d - %s {%s} {%d}", index, "", "0", 0);
    return record_failed("     *** Record Over Run - %d Record ***");
  }
  const std::uint32_t length = word_at(image, o);
  const std::size_t body = o + fmt::kLengthSize;
  // The record's extent as far as the bin holds it; nothing beyond is read.
  const std::size_t stated_end = negative(length) ? size : body + length;
  const std::size_t rend = std::min(stated_end, size);

  // A zero id length marks a cleared record. With a record length of 0, `rend` equals `body`, so
  // the byte after the length field isn't taken for an id length.
  const bool cleared = body < rend && image[body] == '\0';
  if (!report.silent() && cleared) {
    report.line("     %d - <empty> {%d}", index, static_cast<int>(length));
  } else if (!report.silent()) {
    // Nothing has been validated yet, so each read here is guarded by `rend`, and a field that
    // doesn't fit prints as empty. The same offsets are worked out again below, where a misfit is
    // a failure.
    std::size_t id_length = body < rend ? static_cast<unsigned char>(image[body]) : 0;
    std::string_view id = clipped(image, body + 1, body + 1 + id_length, rend);
    std::size_t dn_field = body + 1 + id_length;
    std::string_view dn;
    if (dn_field + fmt::kDnLengthSize <= rend) {
      std::uint32_t dn_length = word_at(image, dn_field);
      dn = clipped(image, dn_field + fmt::kDnLengthSize, dn_field + fmt::kDnLengthSize + dn_length, rend);
    }
    report.line("     %d - %s {%s} {%d}", index, dn_text(dn).c_str(), printed_id(id).c_str(),
                static_cast<int>(length));
  }

  // An error here because `check_image` stops at the terminator before it calls this function.
  if (length == 0) return record_failed("     *** Missing Record ID - %d Record ***");
  if (negative(length)) return record_failed("     *** Data Size unexpected (negative) - %d Record ***");
  // Example with a four-byte length field: a record at 100 stating 50 bytes ends at 154, which
  // fails when `size` is 150.
  if (stated_end > size) return record_failed("     *** Record Over Run - %d Record ***");
  // A cleared record is only stepped over by its length; its old content isn't examined.
  if (cleared) {
    result.sound = true;
    result.next = stated_end;
    return result;
  }

  // Record id and DN must lie inside the record.
  const std::size_t id_length = static_cast<unsigned char>(image[body]);
  const std::size_t dn_field = body + 1 + id_length;
  if (dn_field + fmt::kDnLengthSize > rend) return record_failed("     *** Record Over Run - %d Record ***");
  const std::uint32_t dn_length = word_at(image, dn_field);
  if (negative(dn_length) || dn_field + fmt::kDnLengthSize + dn_length > rend)
    return record_failed("     *** Record Over Run - %d Record ***");

  std::size_t a = dn_field + fmt::kDnLengthSize + dn_length;
  for (int k = 0;; ++k) {
    auto attribute_failed = [&](const char* what) {
      report.line(what, index, k);
      report.line("          Data Stability Failed: lot=%d", as_int(a));
      return result;
    };
    // The attribute list must close with a zero word inside the record. If it is missing, `a`
    // arrives at `rend` and fails here.
    if (a + fmt::kAttributeLengthSize > rend)
      return attribute_failed("          *** Attrib Over Run Record - %d Record - %d Attrib ***");
    const std::uint32_t block_length = word_at(image, a);
    if (block_length == 0) break;  // end of attributes

    const std::size_t block_end_stated = negative(block_length) ? rend : a + fmt::kAttributeLengthSize + block_length;
    const std::size_t be = std::min(block_end_stated, rend);
    const std::size_t id_at = a + fmt::kAttributeLengthSize;
    const std::size_t field_id_length = id_at < be ? static_cast<unsigned char>(image[id_at]) : 0;
    std::string_view field_id = clipped(image, id_at + 1, id_at + 1 + field_id_length, be);
    std::optional<CheckField> field;
    // An empty id or an empty `fields` function leaves `field` unset, which fails further down as
    // a missing id or an unknown type.
    if (!field_id.empty() && fields) field = fields(field_id);
    if (!report.silent()) {
      report.line("          %d - %s (%s) {%d}", index, field ? field->name.c_str() : "unknown",
                  printed_id(field_id).c_str(), static_cast<int>(block_length));
    }

    if (negative(block_length))
      return attribute_failed("          *** Data Size unexpected (negative) - %d Record - %d Attrib ***");
    if (block_end_stated > rend) return attribute_failed("          *** Attrib Over Run - %d Record - %d Attrib ***");
    if (field_id_length == 0 || id_at >= be) {
      report.line("     *** Missing Attrib ID - %d Record - %d Attrib ***", index, k);
      report.line("     Data Stability Failed: lot=%d", as_int(a));
      return result;
    }
    if (id_at + 1 + field_id_length > be)
      return attribute_failed("          *** Attrib Over Run - %d Record - %d Attrib ***");
    // Must stay ahead of the value loop, which reads `field->masked` without a test.
    if (!field) return attribute_failed("          *** Unknown Attrib Type - %d Record - %d Attrib ***");

    const std::size_t values_field = id_at + 1 + field_id_length;
    if (values_field + fmt::kValuesLengthSize > be)
      return attribute_failed("          *** Attrib Over Run - %d Record - %d Attrib ***");
    const std::uint32_t values_length = word_at(image, values_field);
    const std::size_t q0 = values_field + fmt::kValuesLengthSize;
    // The minimum of one end mark guarantees that the loop can read its first word, even for an
    // attribute without values.
    if (negative(values_length) || values_length < fmt::kEndMarkSize || q0 + values_length > be)
      return attribute_failed("          *** Attrib Over Run - %d Record - %d Attrib ***");
    const std::size_t vend = q0 + values_length;

    std::size_t q = q0;
    for (int j = 0;; ++j) {
      // q + 4 <= vend holds here: checked for the first value above and for
      // each following one before it is reached.
      const std::uint32_t word = word_at(image, q);
      // The word carries length and flags together, so only a length of 0 with no flag set counts
      // as the end.
      if (word == 0) break;  // end of values
      const std::size_t data_length = word & fmt::kValueLengthMask;
      const bool binary = (word & fmt::kValueBinary) != 0;
      const bool in_file = (word & fmt::kValueInFile) != 0;
      const std::size_t data = q + fmt::kValueWordSize;
      if (!report.silent()) {
        // `data_length` hasn't been checked yet, so the view is cut at the block's end.
        std::string_view shown = clipped(image, data, data + data_length, be);
        report.line("               %d - %s {%d}", j, check_value_text(shown, binary, in_file, field->masked).c_str(),
                    static_cast<int>(data_length));
      }
      const std::size_t next = data + data_length;
      const char* over_run = nullptr;
      // Room is demanded for the value and for the word after it, be it another value or the end
      // mark. Example with four-byte words: `vend` 40, `q` 20, data at 24. A length of 12 gives
      // `next` 36 and passes, 13 gives 37 and fails. The block's end is tested first, so the
      // report tells an overrun of the block from one of the value list alone.
      if (next + fmt::kValueWordSize > be)
        over_run = "               *** Value Over Run - %d Record - %d Attrib - %d Value ***";
      else if (next + fmt::kValueWordSize > vend)
        over_run = "               *** Value Over Run Attrib - %d Record - %d Attrib - %d Value ***";
      if (over_run) {
        report.line(over_run, index, k, j);
        report.line("               Data Stability Failed: lot=%d", as_int(q));
        return result;
      }
      q = next;
    }
    // Moves on by the block's stated length, not from where the values ended.
    a = block_end_stated;
  }
  result.sound = true;
  // Likewise taken from the record's length field, not from where the attribute list closed.
  result.next = stated_end;
  return result;
}

BinCheck check_image(CheckReport& report, std::string_view image, std::size_t size, const CheckFieldLookup& fields) {
  BinCheck result;
  size = std::min(size, image.size());
  // The reader finds the records; each one, and the one where the reader
  // met damage, is checked in full so the report says what is wrong.
  BinRecordReader reader(image, size);
  for (int index = 0;; ++index) {
    const bool more = reader.next();
    // A false `next` means either the terminator or damage; only damage goes on to `check_record`.
    if (!more && !reader.damaged()) break;  // terminator
    RecordCheck record = check_record(report, image, size, reader.offset(), index, fields);
    ++result.records;
    // The reader's verdict counts as well: a record it rejected makes the bin unsound even if
    // `check_record` finds no fault in it.
    if (!record.sound || !more) {
      result.sound = false;
      result.bad_record = index;
      result.bad_offset = reader.offset();
      report.failed();
      return result;
    }
    // Called per record, so `held_` never carries more than the current record's lines.
    report.passed();
  }
  return result;
}

BinCheck check_bin(CheckReport& report, const Bin& bin, const CheckFieldLookup& fields) {
  return check_image(report, bin.image, bin.size, fields);
}

// The checker copies the lookup, not the schema, so the schema must outlive it.
BinChecker record_check_bin_checker(const schema::Schema& schema) {
  CheckFieldLookup fields = schema_check_fields(schema);
  return [fields](const Bin& bin) {
    // A bin names few fields many times over: each is looked up in the schema
    // (under its lock) once per check, not once per attribute.
    std::vector<std::pair<std::string, std::optional<CheckField>>> seen;
    CheckFieldLookup cached = [&](std::string_view field_id) -> std::optional<CheckField> {
      for (const auto& [id, field] : seen) {
        if (id == field_id) return field;
      }
      seen.emplace_back(std::string(field_id), fields(field_id));
      return seen.back().second;
    };
    CheckReport verdict(nullptr, CheckReport::Echo::Silent);
    if (check_bin(verdict, bin, cached).sound) return true;
    // The same image checked again, this time with its lines, for the log.
    CheckReport report(nullptr, CheckReport::Echo::OnFailure);
    BinCheck result = check_bin(report, bin, fields);
    if (!result.sound)
      foundation::log_error("DATA_MANAGER: Bin {%s} failed its check at record %d (lot=%d)", bin.path.c_str(),
                            result.bad_record, as_int(result.bad_offset));
    // The second pass has the last word: the bin is refused only if it fails again.
    return result.sound;
  };
}

RecordChecker record_check_record_checker(const schema::Schema& schema) {
  CheckFieldLookup fields = schema_check_fields(schema);
  return [fields](const Bin& bin, std::size_t offset) {
    CheckReport verdict(nullptr, CheckReport::Echo::Silent);
    // The index passed is 0 whatever the record's place in the bin, so the log line gives its
    // offset instead.
    if (check_record(verdict, bin.image, bin.size, offset, 0, fields).sound) return true;
    CheckReport report(nullptr, CheckReport::Echo::OnFailure);
    check_record(report, bin.image, bin.size, offset, 0, fields);
    // Needed here because `check_record` only adds lines; in a bin check `check_image` makes this
    // call.
    report.failed();
    foundation::log_error("DATA_MANAGER: Bin {%s} failed its check at the record written (lot=%d)",
                          bin.path.c_str(), as_int(offset));
    return false;
  };
}

}  // namespace kestrune::store
