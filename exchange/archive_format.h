// The ".compress" archive layout, shared by the packer, the unpacker and the
// block coder: one file holding a tree of directories and files, every block
// coded on its own so memory stays fixed and damage stays local.
//
// File: kArchiveMagic, then records to the end. Record: a 16-bit
// little-endian length N (1..kMaxRecordLength) and N bytes of one encoded
// block. A decoded block is a header text (no terminating zero) or a chunk of
// the file announced by the last file header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune::exchange {

// 0xB2C3D4E5 stored little-endian.
inline constexpr std::uint8_t kArchiveMagic[4] = {0xE5, 0xD4, 0xC3, 0xB2};
inline constexpr std::size_t kRecordLengthBytes = 2;
// Largest decoded block: a file's data goes in chunks of this size.
inline constexpr std::size_t kMaxBlockSize = 16384;
// Largest record a reader accepts (a stored block of kMaxBlockSize is one
// byte shorter; the margin is what older writers were allowed).
inline constexpr std::size_t kMaxRecordLength = 16388;

// Header texts. File: kFileHeader, '"', name, '"', decimal size. Directory:
// kDirectoryHeader and its path from the archive root, beginning and ending
// with '/' ("D/" is the packed directory itself). kEndOfDirectory closes the
// innermost open directory.
inline constexpr char kFileHeader = 'F';
inline constexpr char kDirectoryHeader = 'D';
inline constexpr const char* kEndOfDirectory = "D..";
inline constexpr const char* kRootDirectoryHeader = "D/";
// Longest file name an unpacker accepts between the quotes.
inline constexpr std::size_t kMaxHeaderName = 500;
// Deepest directory nesting an unpacker follows.
inline constexpr int kMaxDirectoryDepth = 64;

// Encoded block, first byte.
inline constexpr std::uint8_t kStoredBlock = 0x80;      // the input follows unchanged
inline constexpr std::uint8_t kCompressedBlock = 0x40;  // control words and items follow
// Compressed: a 16-bit big-endian control word governs the next 16 items,
// most significant bit first. Clear bit: a literal byte. Set bit: two bytes
// b0 b1 with offset = b0 * 16 + (b1 >> 4):
//   offset != 0: copy (b1 & 0x0F) + kMinCopy bytes from offset bytes back;
//   offset == 0: run item 0, b1, b2, v: v repeated
//                ((b1 & 0x0F) * 256 + b2) + kMinRun times.
inline constexpr std::size_t kControlWordBytes = 2;
inline constexpr int kItemsPerControlWord = 16;
inline constexpr std::size_t kCompressedHeaderBytes = 1 + kControlWordBytes;
inline constexpr std::size_t kMinCopy = 3;
inline constexpr std::size_t kMaxCopy = 18;
inline constexpr std::size_t kMaxCopyDistance = 4095;
inline constexpr std::size_t kCopyItemBytes = 2;
inline constexpr std::size_t kMinRun = 16;
// The encoder's longest run; a decoder accepts up to kMinRun + 4095.
inline constexpr std::size_t kMaxEncodedRun = 4095;
inline constexpr std::size_t kMaxDecodedRun = kMinRun + 0xFFF;
inline constexpr std::size_t kRunItemBytes = 4;

// The match finder: 4096 slots of 16-bit positions, kEmptySlot when unused.
inline constexpr std::size_t kHashSlots = 4096;
inline constexpr std::uint16_t kEmptySlot = 0xFFFF;
inline constexpr std::uint32_t kHashMultiplier = 40543;

}  // namespace kestrune::exchange
