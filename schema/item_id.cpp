// ItemId forms, counters and serialisation. The counter rules are part of the
// stored data: two servers given the same files must hand out the same ids.
#include "schema/item_id.h"

namespace kestrune::schema {

namespace {

// Digits of an automatic id run 1..127 once they have carried; 127 is the
// last value before the wrap so that no digit ever looks like a prefix byte.
constexpr uint8_t kDigitMax = 127;

void increment_from(std::string& bytes, size_t first_digit) {
  for (size_t i = first_digit; i < bytes.size(); ++i) {
    uint8_t digit = static_cast<uint8_t>(bytes[i]);
    if (digit < kDigitMax) {
      bytes[i] = static_cast<char>(digit + 1);
      return;
    }
    bytes[i] = 1;
  }
  // The carry ran off the end: the id grows by one byte and restarts as
  // (…,1,0,…,0). At the maximum length the counter cannot grow; it stays at
  // its wrapped value, which a 255-byte counter never reaches in practice.
  if (bytes.size() >= ItemId::kMaxLength) return;
  size_t new_size = bytes.size() + 1;
  bytes.assign(first_digit, '\0');
  if (first_digit == 1) bytes[0] = static_cast<char>(ItemId::kSchemaMarker);
  bytes.push_back(1);
  bytes.resize(new_size, '\0');
}

}  // namespace

bool ItemId::assign(std::string_view bytes) {
  if (bytes.size() > kMaxLength) return false;
  bytes_.assign(bytes.data(), bytes.size());
  return true;
}

std::string ItemId::printed() const {
  std::string out = std::to_string(bytes_.size());
  size_t i = 0;
  if (is_schema_automatic()) {
    out += "-200";
    i = 1;
  }
  while (i < bytes_.size()) {
    uint8_t b = static_cast<uint8_t>(bytes_[i]);
    if (b < 128) {
      out += '-';
      out += std::to_string(b);
      ++i;
      continue;
    }
    size_t count = b & 0x0F;
    uint64_t value = 0;
    size_t j = i + 1;
    for (; j < bytes_.size() && j <= i + count; ++j) value = (value << 8) | static_cast<uint8_t>(bytes_[j]);
    out += '-';
    out += std::to_string(value);
    i = j;
  }
  return out;
}

bool item_id_from_dotted(std::string_view dotted, ItemId& out) {
  if (dotted.empty()) return false;
  std::string bytes;
  size_t pos = 0;
  while (true) {
    size_t start = pos;
    uint64_t value = 0;
    while (pos < dotted.size() && dotted[pos] >= '0' && dotted[pos] <= '9') {
      value = value * 10 + static_cast<uint64_t>(dotted[pos] - '0');
      if (value > 0xFFFFFFFFull) return false;
      ++pos;
    }
    if (pos == start) return false;
    if (value <= 127) {
      bytes.push_back(static_cast<char>(value));
    } else {
      int count = value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : value <= 0xFFFFFF ? 3 : 4;
      bytes.push_back(static_cast<char>(0x80 | count));
      for (int k = count - 1; k >= 0; --k) bytes.push_back(static_cast<char>((value >> (8 * k)) & 0xFF));
    }
    if (bytes.size() > ItemId::kMaxLength) return false;
    if (pos == dotted.size()) break;
    if (dotted[pos] != '.') return false;
    ++pos;
  }
  return out.assign(bytes);
}

ItemId item_id_schema_initial() {
  const char bytes[] = {static_cast<char>(ItemId::kSchemaMarker), 0};
  return ItemId::from_bytes(std::string_view(bytes, 2));
}

ItemId item_id_record_initial() { return ItemId::from_bytes(std::string_view("\x01", 1)); }

void item_id_increment_schema(ItemId& id) {
  if (!id.is_schema_automatic() || id.length() < 2) {
    id = item_id_schema_initial();
    return;
  }
  std::string bytes(id.bytes());
  increment_from(bytes, 1);
  id.assign(bytes);
}

void item_id_increment_record(ItemId& id) {
  if (id.empty()) {
    id = item_id_record_initial();
    return;
  }
  std::string bytes(id.bytes());
  increment_from(bytes, 0);
  id.assign(bytes);
}

int item_id_counter_compare(const ItemId& a, const ItemId& b, size_t skip) {
  if (a.length() != b.length()) return a.length() < b.length() ? -1 : 1;
  for (size_t i = a.length(); i > skip; --i) {
    if (a[i - 1] != b[i - 1]) return a[i - 1] < b[i - 1] ? -1 : 1;
  }
  return 0;
}

void item_id_append(const ItemId& id, std::string& out) {
  out.push_back(static_cast<char>(id.length()));
  out.append(id.bytes());
}

bool item_id_read(std::string_view in, size_t& pos, ItemId& out) {
  if (pos >= in.size()) return false;
  size_t length = static_cast<uint8_t>(in[pos]);
  if (in.size() - pos - 1 < length) return false;
  out.assign(in.substr(pos + 1, length));
  pos += 1 + length;
  return true;
}

}  // namespace kestrune::schema
