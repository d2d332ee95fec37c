// Byte layout of a bin file, written once and shared by the record reader,
// the record builder and every writer of bins. A bin is a run of records
// closed by a zero length; every length is 32-bit big-endian so that bins
// written on one machine load on any other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::store::bin_format {

// Record length field in front of every record body; 0 is the terminator.
inline constexpr std::size_t kLengthSize = 4;
// A bin with no records: only the terminator.
inline constexpr std::size_t kEmptyBinSize = kLengthSize;
// Record body: one byte of record id length; 0 marks a cleared record.
inline constexpr std::size_t kIdLengthSize = 1;
// Smallest extent of a cleared record: length field plus the zero id length.
inline constexpr std::size_t kClearedHeaderSize = kLengthSize + kIdLengthSize;
// DN length field, counting the DN's terminating zero byte.
inline constexpr std::size_t kDnLengthSize = 4;
// Attribute block: length of the rest of the block, then a field id length byte.
inline constexpr std::size_t kAttributeLengthSize = 4;
inline constexpr std::size_t kFieldIdLengthSize = 1;
// Length of all value items of an attribute plus their 4-byte end mark.
inline constexpr std::size_t kValuesLengthSize = 4;
// Zero word closing the values of an attribute and the attributes of a record.
inline constexpr std::size_t kEndMarkSize = 4;
// Value word in front of every value's data.
inline constexpr std::size_t kValueWordSize = 4;
// Value word bit 31: the data is the zero-terminated path of a value file,
// relative to the bins folder (older bins hold absolute paths). The value's
// own length may follow the zero as 4 more bytes, so that a value file cut
// short is noticed; readers that stop at the zero never see it.
inline constexpr std::uint32_t kValueInFile = 0x80000000u;
inline constexpr std::size_t kValueFileLengthSize = 4;
// Value word bit 30: binary value, exact length, no terminating zero.
inline constexpr std::uint32_t kValueBinary = 0x40000000u;
// Value word bits 0..29: number of data bytes.
inline constexpr std::uint32_t kValueLengthMask = 0x3FFFFFFFu;
// An internal free space is only split when the rest can hold a cleared
// header and at least one byte; smaller leftovers would be unaddressable.
inline constexpr std::size_t kMinimumSplitRest = 6;
// Value file name: printed record id, attribute name, value position from 1.
inline constexpr const char* kValueFilePattern = "%s[%s=%d].value";
// Bin file name inside its directory, and the temporary beside it.
inline constexpr const char* kBinFilePattern = "%d.bin";
inline constexpr std::string_view kBinSuffix = ".bin";
inline constexpr std::string_view kTemporarySuffix = ".tmp";

inline std::uint32_t read_u32(const unsigned char* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) |
         std::uint32_t{at[3]};
}

inline std::uint32_t read_u32(std::string_view bytes, std::size_t offset) {
  return read_u32(reinterpret_cast<const unsigned char*>(bytes.data()) + offset);
}

inline void write_u32(char* at, std::uint32_t value) {
  at[0] = static_cast<char>(value >> 24);
  at[1] = static_cast<char>(value >> 16);
  at[2] = static_cast<char>(value >> 8);
  at[3] = static_cast<char>(value);
}

inline void append_u32(std::string& out, std::uint32_t value) {
  char word[4];
  write_u32(word, value);
  out.append(word, 4);
}

}  // namespace kestrune::store::bin_format
