// Checksums that replicating servers compare to decide whether they hold the
// same schema and the same data. Both ends must feed the same bytes in the
// same order through the same arithmetic, so every detail below (start value,
// no final inversion, the 7-bit shift for names, little-endian integers, the
// order of the lists) is part of the protocol and must never change.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schema/schema.h"

namespace kestrune::schema {

inline constexpr uint32_t kCrcStart = 0xFFFFFFFFu;
inline constexpr uint32_t kCrcPolynomial = 0x04C11DB7u;

// The most-significant-bit-first table; built once, shared by all threads.
const uint32_t* crc_table();

// "8bit": state = (state << 8) ^ table[(state >> 24) ^ b] for each byte. Used
// for ids, numbers and data.
uint32_t crc_update8(uint32_t state, std::string_view bytes);
// "7bit": the same with a shift of 7. Used for names.
uint32_t crc_update7(uint32_t state, std::string_view bytes);
// Integers are fed as their four bytes, least significant first.
uint32_t crc_update8_u32(uint32_t state, uint32_t value);

// What schema_checksums computed. A part not asked for stays kCrcStart and
// adds nothing to the total.
struct SchemaChecksums {
  uint32_t total = kCrcStart;
  uint32_t fields = kCrcStart;
  uint32_t structures = kCrcStart;
};

// Sums the fields and/or the structures in the Schema's list order. With a
// `listing`, writes the step lines the administrator compares between two
// servers and flushes after every line.
SchemaChecksums schema_checksums(const Schema& schema, bool want_fields, bool want_structures,
                                 std::FILE* listing = nullptr);

// The checksum of one stored record, fed attribute by attribute in record
// order. The DN goes in as stored (case kept). Attributes whose id names no
// field, and the operational attributes that each server writes for itself
// (times, authors, client address, time to live), are left out, so two copies
// differing only in those agree. Field names are summed in the schema's
// spelling, so renaming a field changes every sum that carries it.
class EntryChecksum {
 public:
  EntryChecksum(const Schema& schema, std::string_view dn);

  // Starts the next attribute; false when its values must not be fed (the
  // caller may then skip reading value files).
  bool begin_attribute(std::string_view field_id);
  // One value of the attribute begun last: a binary value's exact bytes, a
  // text value's characters without its terminating zero.
  void add_value(std::string_view bytes);
  uint32_t value() const { return state_; }

 private:
  const Schema& schema_;
  uint32_t state_ = kCrcStart;
  bool counting_ = false;
};

// True for the attributes an entry checksum leaves out (names without case).
bool checksum_skips_attribute(std::string_view name);

// One row of the data checksums: a parent DN (none for the root), the sum of
// the entries directly under it, the sum of its whole subtree, and how many
// entries lie directly under it.
struct DataChecksum {
  std::optional<std::string> name;
  uint32_t own_sum = kCrcStart;
  uint32_t subtree_sum = kCrcStart;
  int32_t count = 0;
};

// One used record of a bin as the data checksums need it.
struct ChecksumRecord {
  std::string dn;
  uint32_t checksum = 0;
};

// Collects the bins of a walk (in the bins' list order) into the sorted list
// of data checksum rows. The store walks its bins under read locks and hands
// each bin here; bins that could not be locked or loaded are simply not given.
class DataChecksumBuilder {
 public:
  // With a base, only the bin whose name equals the base (without case)
  // contributes, one row per child entry named by its first RDN.
  explicit DataChecksumBuilder(std::optional<std::string> base = std::nullopt);

  // `bin_name` is the parent DN of the bin's lowest DN, none when that DN has
  // no parent or the bin is empty.
  void add_bin(const std::optional<std::string>& bin_name, const std::vector<ChecksumRecord>& records);

  // The rows: the root first, then fewer commas first, then name without
  // case, then count.
  std::vector<DataChecksum> finish() const;

 private:
  DataChecksum& row_for(const std::optional<std::string>& name);

  std::optional<std::string> base_;
  std::vector<DataChecksum> rows_;
};

// The "-crc_check" line of one data checksum row.
std::string data_checksum_line(const DataChecksum& row);

// The self-test printed before the sums, so two machines can first confirm
// their arithmetic agrees: the four lines " init CRC", "7bit data", "8bit
// data" and "both data".
std::string crc_self_test();

}  // namespace kestrune::schema
