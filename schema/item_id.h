// ItemId: the short byte string that names a field, a structure or a stored
// record. Stored records refer to attributes only by their field's ItemId, so
// an id, once handed out, must never change or be handed out twice.
//
// Two forms exist. The explicit form comes from a dotted number list written
// in a definition ("[2.5.4.3]cn"); each number is one byte up to 127, else a
// prefix byte 0x80|n followed by n big-endian bytes. The automatic form is a
// counter whose digits run 0..127 (schema counters carry a leading 200 byte).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::schema {

class ItemId {
 public:
  // Longest id the one-byte length prefix can describe.
  static constexpr size_t kMaxLength = 255;
  // First byte of every automatic schema id (fields and structures).
  static constexpr uint8_t kSchemaMarker = 200;

  ItemId() = default;

  // Takes the bytes as they are; false (and *this untouched) when there are
  // more than kMaxLength of them.
  bool assign(std::string_view bytes);
  static ItemId from_bytes(std::string_view bytes) {
    ItemId id;
    id.assign(bytes);
    return id;
  }

  uint8_t length() const { return static_cast<uint8_t>(bytes_.size()); }
  bool empty() const { return bytes_.empty(); }
  std::string_view bytes() const { return bytes_; }
  uint8_t operator[](size_t i) const { return static_cast<uint8_t>(bytes_[i]); }

  // Equal when lengths and every byte agree.
  friend bool operator==(const ItemId& a, const ItemId& b) { return a.bytes_ == b.bytes_; }
  friend bool operator!=(const ItemId& a, const ItemId& b) { return !(a == b); }

  // The printed form used in every message and listing: "2-200-0" for
  // (200,0), "5-1-300-5" for [1.300.5]; an empty id prints "0".
  std::string printed() const;

  // True when the id is in the automatic schema form (leading 200 byte).
  // Explicit ids never start with 200: a number of 200 encodes as 0x81,200.
  bool is_schema_automatic() const {
    return !bytes_.empty() && static_cast<uint8_t>(bytes_[0]) == kSchemaMarker;
  }

 private:
  std::string bytes_;
};

// Parses the dotted decimal list between the brackets of an explicit id
// ("1.300.5", without the brackets). False when the text is empty, holds
// anything but digits and single dots, a number exceeds 32 bits, or the
// encoding would exceed ItemId::kMaxLength bytes.
bool item_id_from_dotted(std::string_view dotted, ItemId& out);

// Counters. Schema counters start at (200,0) and count in the digits after
// the marker; the record counter of the store starts at (1) and counts from
// position 0. A digit at 127 wraps to 1 and carries; a carry past the end
// grows the id to (…,1,0,…,0). Digits therefore never reach 128, so an
// automatic id never contains a prefix byte.
ItemId item_id_schema_initial();
ItemId item_id_record_initial();
void item_id_increment_schema(ItemId& id);
void item_id_increment_record(ItemId& id);

// Orders two ids of the same automatic counter by the position at which the
// counter produced them (most significant digit last): negative when a came
// first, 0 when equal, positive when a came later. `skip` is the number of
// leading bytes that are not digits (1 for schema ids, 0 for record ids).
int item_id_counter_compare(const ItemId& a, const ItemId& b, size_t skip);

// Serialised form shared by the schema index files and the bin records:
// one length byte followed by the id bytes.
void item_id_append(const ItemId& id, std::string& out);
// Reads one serialised id at in[pos]; advances pos past it. False (pos
// unchanged) when the input ends before the whole id.
bool item_id_read(std::string_view in, size_t& pos, ItemId& out);

}  // namespace kestrune::schema
