// Schema and data checksums. See checksum.h: every byte fed here is part of
// what two replicating servers compare.
#include "schema/checksum.h"

#include <algorithm>
#include <array>
#include <cinttypes>

#include "foundation/strings.h"

namespace kestrune::schema {

namespace {

// Computes table-driven CRC states and builds three kinds of sum on them: over schema definitions,
// over one entry, and over bins of entries. The crc_update functions take a state and return the
// next one, so callers chain them and the order of the calls decides the result. EntryChecksum
// chains a DN, then attribute names and values, and needs begin_attribute before the values it
// governs. DataChecksumBuilder instead adds up finished record checksums with wrapping addition,
// gathering rows through add_bin until finish returns them sorted.
std::array<uint32_t, 256> build_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    // The index starts in the top byte because bits leave from the top. For i = 1, seven shifts
    // give 0x80000000, and the eighth drops that bit and XORs in the polynomial, so table[1] is
    // 0x04C11DB7.
    uint32_t c = i << 24;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ kCrcPolynomial : (c << 1);
    table[i] = c;
  }
  return table;
}

uint32_t update(uint32_t state, std::string_view bytes, int shift) {
  const uint32_t* table = crc_table();
  // With a shift of 8 the byte used as index leaves the state completely; with 7 its lowest bit
  // stays behind as bit 31, so the two shifts give unrelated sums. Empty input returns the state
  // unchanged.
  for (unsigned char b : bytes) state = (state << shift) ^ table[((state >> 24) ^ b) & 0xFFu];
  return state;
}

uint32_t update_item_id(uint32_t state, const ItemId& id) { return crc_update8(state, id.bytes()); }

constexpr const char* kOperational[] = {"entryTtl",        "entryIP",      "createTimestamp",
                                        "creatorsName",    "modifyTimestamp", "modifiersName"};

// Counts every comma, escaped ones too; an absent name counts as 0. finish() uses this as its
// measure of depth.
int comma_count(const std::optional<std::string>& name) {
  return name ? static_cast<int>(std::count(name->begin(), name->end(), ',')) : 0;
}

// True when `ancestor` names `dn` itself or a DN above it: the whole text, or
// a tail that starts right after a comma. A plain substring test would also
// take "o=x" for an ancestor of "ou=a,o=xy" and fold foreign entries into a
// subtree sum.
bool is_ancestor_or_self(std::string_view ancestor, std::string_view dn) {
  // Without this test the subtraction below would wrap and substr would throw.
  if (ancestor.size() > dn.size()) return false;
  if (dn.substr(dn.size() - ancestor.size()) != ancestor) return false;
  // Equal sizes are tested first so that the index cannot run below 0. For "o=x" in "ou=a,o=x" the
  // index is 8 - 3 - 1 = 4, which is the comma.
  return ancestor.size() == dn.size() || dn[dn.size() - ancestor.size() - 1] == ',';
}

// Returns the text before the first unescaped comma with its escapes kept: "cn=a\,b,dc=x" gives
// "cn=a\,b". A name without such a comma comes back whole.
std::string first_rdn(std::string_view dn) {
  for (size_t i = 0; i < dn.size(); ++i) {
    if (dn[i] == '\\') {
      ++i;
      continue;
    }
    if (dn[i] == ',') return std::string(dn.substr(0, i));
  }
  return std::string(dn);
}

}  // namespace

const uint32_t* crc_table() {
  // A function-local static is built exactly once even when several threads
  // ask at the same time.
  static const std::array<uint32_t, 256> table = build_table();
  return table.data();
}

uint32_t crc_update8(uint32_t state, std::string_view bytes) { return update(state, bytes, 8); }
uint32_t crc_update7(uint32_t state, std::string_view bytes) { return update(state, bytes, 7); }

uint32_t crc_update8_u32(uint32_t state, uint32_t value) {
  // Shifting the bytes out makes the order independent of the host: 0x12345678 is fed as 78 56 34
  // 12.
  const char bytes[4] = {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
                         static_cast<char>((value >> 16) & 0xFF), static_cast<char>((value >> 24) & 0xFF)};
  return crc_update8(state, std::string_view(bytes, 4));
}

SchemaChecksums schema_checksums(const Schema& schema, bool want_fields, bool want_structures, std::FILE* listing) {
  SchemaChecksums sums;
  // The step number runs on from fields to structures: after three fields (steps 0 to 2) the first
  // structure is step 3.
  int step = 0;
  if (want_fields) {
    if (listing) {
      std::fprintf(listing, "%s----------------------------------%sSchema Fields:%s", "\r\n", "\r\n", "\r\n");
      std::fflush(listing);
    }
    for (const SchemaField* field : schema.fields()) {
      // Each field continues from the sum of the one before it, so a listed step covers everything
      // up to that field, and the first differing step shows where two schemas part.
      uint32_t s = sums.fields;
      s = update_item_id(s, field->id);
      s = crc_update7(s, field->name);
      s = crc_update8(s, std::string_view(reinterpret_cast<const char*>(&field->type), 1));
      s = crc_update8_u32(s, static_cast<uint32_t>(field->max_length));
      s = crc_update8_u32(s, field->flags);
      // An absent pattern feeds nothing, which gives the same state as an empty one.
      if (field->match) s = crc_update7(s, *field->match);
      sums.fields = s;
      if (listing) {
        std::fprintf(listing, "Step %04d:  %10lu  %-30s '%s'%s", step, static_cast<unsigned long>(s),
                     field->name.c_str(), field_printout(*field).c_str(), "\r\n");
        std::fflush(listing);
      }
      ++step;
    }
  }
  if (want_structures) {
    if (listing) {
      std::fprintf(listing, "%s----------------------------------%sSchema Structs:%s", "\r\n", "\r\n", "\r\n");
      std::fflush(listing);
    }
    for (const auto& structure : schema.structures()) {
      uint32_t s = sums.structures;
      s = update_item_id(s, structure->id);
      s = crc_update7(s, structure->name);
      // Members enter by id alone, with no count or separator between the three lists; feeding one
      // would change every sum.
      for (const auto* list : {&structure->system, &structure->required, &structure->allowed})
        for (const SchemaField* member : *list) s = update_item_id(s, member->id);
      sums.structures = s;
      if (listing) {
        std::fprintf(listing, "Step %04d:  %10lu  %-30s%s", step, static_cast<unsigned long>(s),
                     structure->name.c_str(), "\r\n");
        std::fflush(listing);
      }
      ++step;
    }
  }
  // Unsigned arithmetic wraps modulo 2^32, which is the sum peers compute.
  sums.total = kCrcStart;
  // The total starts at kCrcStart, which acts as -1 in wrapping arithmetic: parts of 10 and 20
  // give 29.
  if (want_fields) sums.total += sums.fields;
  if (want_structures) sums.total += sums.structures;
  return sums;
}

bool checksum_skips_attribute(std::string_view name) {
  for (const char* skipped : kOperational)
    if (foundation::equals_ignore_case(name, skipped)) return true;
  return false;
}

// The DN is fed before any attribute. The schema is held by reference and must outlive this
// object.
EntryChecksum::EntryChecksum(const Schema& schema, std::string_view dn) : schema_(schema) {
  state_ = crc_update8(kCrcStart, dn);
}

bool EntryChecksum::begin_attribute(std::string_view field_id) {
  // Cleared first, so that after any refusal below add_value ignores the values of this attribute
  // instead of counting them under the previous one.
  counting_ = false;
  ItemId id;
  if (!id.assign(field_id)) return false;
  const SchemaField* field = schema_.field_by_id(id);
  if (field == nullptr || checksum_skips_attribute(field->name)) return false;
  // The name takes the 8-bit shift here, whereas schema_checksums feeds names with the 7-bit one.
  // It is counted even when no value follows.
  state_ = crc_update8(state_, field->name);
  counting_ = true;
  return true;
}

void EntryChecksum::add_value(std::string_view bytes) {
  if (counting_) state_ = crc_update8(state_, bytes);
}

DataChecksumBuilder::DataChecksumBuilder(std::optional<std::string> base) : base_(std::move(base)) {}

// Finds or creates the row of a name; two absent names compare equal, so the root has one row. The
// reference is valid only until rows_ next grows.
DataChecksum& DataChecksumBuilder::row_for(const std::optional<std::string>& name) {
  for (DataChecksum& row : rows_)
    if (row.name == name) return row;
  // Sums start at kCrcStart, so one record with checksum 5 leaves own_sum at 4.
  rows_.push_back(DataChecksum{name, kCrcStart, kCrcStart, 0});
  return rows_.back();
}

void DataChecksumBuilder::add_bin(const std::optional<std::string>& bin_name,
                                  const std::vector<ChecksumRecord>& records) {
  if (base_) {
    if (!bin_name || !foundation::equals_ignore_case(*bin_name, *base_)) return;
    // Rows in this mode carry the record's checksum itself, not a sum begun at kCrcStart, and have
    // no subtree part.
    for (const ChecksumRecord& record : records)
      rows_.push_back(DataChecksum{first_rdn(record.dn), record.checksum, 0, 1});
    return;
  }
  row_for(bin_name);  // created before the ancestors are collected, as the peers do
  std::vector<size_t> ancestors;
  size_t found = 0;
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].name == bin_name) found = i;
    // The root row collects every bin, a named row only bins at or below its name. Only rows that
    // exist by now can collect, so the order of the add_bin calls affects the subtree sums. With
    // rows for the root, "dc=x" and "ou=a,dc=x", a bin named "ou=a,dc=x" adds to all three.
    if (!rows_[i].name || (bin_name && is_ancestor_or_self(*rows_[i].name, *bin_name))) ancestors.push_back(i);
  }
  for (const ChecksumRecord& record : records) {
    DataChecksum& own = rows_[found];
    // Counted before the two skips below, so records that add nothing to the sums still appear in
    // the count.
    ++own.count;
    if (!bin_name && foundation::equals_ignore_case(record.dn, "dc=RootDSE")) continue;
    if (record.checksum == 0) continue;
    own.own_sum += record.checksum;
    // The row itself is among the collected ones when it matches its own
    // name; its subtree sum must still take each entry once.
    bool own_counted = false;
    for (size_t index : ancestors) {
      rows_[index].subtree_sum += record.checksum;
      if (index == found) own_counted = true;
    }
    if (!own_counted) own.subtree_sum += record.checksum;
  }
}

std::vector<DataChecksum> DataChecksumBuilder::finish() const {
  // Sorting a copy leaves the rows in arrival order, so add_bin may still be called afterwards.
  // Rows equal in all keys keep that order, because the sort is stable.
  std::vector<DataChecksum> rows = rows_;
  std::stable_sort(rows.begin(), rows.end(), [](const DataChecksum& a, const DataChecksum& b) {
    if (a.name.has_value() != b.name.has_value()) return !a.name.has_value();
    int ca = comma_count(a.name), cb = comma_count(b.name);
    if (ca != cb) return ca < cb;
    if (a.name && b.name) {
      int c = foundation::compare_ignore_case(*a.name, *b.name);
      if (c != 0) return c < 0;
    }
    return a.count < b.count;
  });
  return rows;
}

std::string data_checksum_line(const DataChecksum& row) {
  char line[128];
  // The name is right-aligned and cut to exactly 30 characters, which keeps the columns fixed and
  // the line well within the buffer.
  std::snprintf(line, sizeof line, "     %30.30s %10lu  (%10lu)\n", row.name ? row.name->c_str() : "",
                static_cast<unsigned long>(row.own_sum), static_cast<unsigned long>(row.subtree_sum));
  return line;
}

std::string crc_self_test() {
  uint32_t first = kCrcStart, second = kCrcStart;
  std::string out;
  char line[64];
  std::snprintf(line, sizeof line, " init CRC: %lu\n", static_cast<unsigned long>(first));
  out += line;
  first = crc_update7(first, "this is just a simple crc check");
  std::snprintf(line, sizeof line, "7bit data: %lu\n", static_cast<unsigned long>(first));
  out += line;
  std::string ramp;
  // The ramp holds the 255 values 0 to 254, including a zero byte, so it must be passed by length
  // and not as a C string.
  for (int i = 0; i < 255; ++i) ramp.push_back(static_cast<char>(i));
  // `first` continues from the 7-bit result while `second` starts fresh, so the last two lines
  // tell a fault in the 8-bit step alone from one in the chained steps.
  first = crc_update8(first, ramp);
  second = crc_update8(second, ramp);
  std::snprintf(line, sizeof line, "8bit data: %lu\n", static_cast<unsigned long>(second));
  out += line;
  std::snprintf(line, sizeof line, "both data: %lu\n", static_cast<unsigned long>(first));
  out += line;
  return out;
}

}  // namespace kestrune::schema
