// Block coder; see archive_coder.h. The encoder follows the format's match
// rules exactly (a hash of the next three bytes names one candidate), so its
// output is the same byte for byte on every build.
#include "exchange/archive_coder.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace kestrune::exchange {
namespace {

using Byte = std::uint8_t;

// Reads p[0] to p[2], so the caller must have three bytes left. The mask works as a modulo because
// kHashSlots is a power of two. Bytes 0, 0, 1 give key 1, then 40543 >> 4 = 2533, which is the
// slot.
std::size_t hash_of(const Byte* p) {
  std::uint32_t key = ((((static_cast<std::uint32_t>(p[0]) << 4) ^ p[1]) << 4) ^ p[2]);
  return ((key * kHashMultiplier) >> 4) & (kHashSlots - 1);
}

void write_stored(std::string_view input, std::string& out) {
  out.assign(1, static_cast<char>(kStoredBlock));
  out.append(input);
}

}  // namespace

void encode_block(std::string_view input, std::string& out) {
  // Input beyond kMaxBlockSize is cut off without an error, so callers split their data first. The
  // cap also keeps positions below 16384, so they fit the 16-bit table and can't equal kEmptySlot.
  const std::size_t n = std::min(input.size(), kMaxBlockSize);
  input = input.substr(0, n);
  const Byte* in = reinterpret_cast<const Byte*>(input.data());
  // The loop stops once the output passes n; one item and one control word
  // past that is the most it can have written.
  out.resize(n + kCompressedHeaderBytes + kControlWordBytes + kRunItemBytes);
  Byte* dst = reinterpret_cast<Byte*>(out.data());
  std::array<std::uint16_t, kHashSlots> table;
  table.fill(kEmptySlot);

  dst[0] = kCompressedBlock;
  std::size_t control_at = 1;
  std::size_t op = kCompressedHeaderBytes;
  std::uint32_t control = 0;
  int items = 0;
  std::size_t ip = 0;
  // Leaving with op above n means the compressed form is no shorter than the stored one. Empty
  // input never enters, since op starts at 3, and so becomes a lone stored-type byte.
  while (ip < n && op <= n) {
    // The full word is written back into the gap reserved for it, and a new gap is opened just
    // when another item is due, so no control word is left without items.
    if (items == kItemsPerControlWord) {
      dst[control_at] = static_cast<Byte>(control >> 8);
      dst[control_at + 1] = static_cast<Byte>(control);
      control_at = op;
      op += kControlWordBytes;
      control = 0;
      items = 0;
    }
    control <<= 1;
    ++items;
    if (ip + 1 < n && in[ip] == in[ip + 1]) {
      const std::size_t limit = std::min(n - ip, kMaxEncodedRun);
      std::size_t count = 2;
      while (count < limit && in[ip + count] == in[ip]) ++count;
      if (count >= kMinRun) {
        // The field is at most 4095 - 16 = 4079, so its high part fits the low nibble of b1 and
        // the offset reads as zero. A run of 300 gives field 284, bytes 0, 1, 28 and the value;
        // the decoder adds 256 + 28 + 16.
        const std::size_t field = count - kMinRun;
        control |= 1;
        dst[op++] = 0;
        dst[op++] = static_cast<Byte>(field >> 8);
        dst[op++] = static_cast<Byte>(field & 0xFF);
        dst[op++] = in[ip];
        ip += count;
        continue;
      }
    }
    if (ip + kMinCopy <= n) {
      const std::size_t slot = hash_of(in + ip);
      const std::size_t candidate = table[slot];
      // The slot is overwritten before the old candidate is judged, so it names the latest
      // position tried. Positions skipped inside a run or copy are not entered; changing that
      // would change the output bytes.
      table[slot] = static_cast<std::uint16_t>(ip);
      if (candidate != kEmptySlot && ip - candidate <= kMaxCopyDistance) {
        const std::size_t limit = std::min(n - ip, kMaxCopy);
        // Counting starts at zero because different bytes can share a slot. The match may run on
        // past ip into its own output, which the decoder's forward copy reproduces.
        std::size_t length = 0;
        while (length < limit && in[candidate + length] == in[ip + length]) ++length;
        if (length >= kMinCopy) {
          // Distance 100 and length 7 give 1600 + 4 = 1604, bytes 6 and 68. The distance is at
          // least 1, so a copy can't be mistaken for a run item.
          const std::size_t value = ((ip - candidate) << 4) + (length - kMinCopy);
          control |= 1;
          dst[op++] = static_cast<Byte>(value >> 8);
          dst[op++] = static_cast<Byte>(value & 0xFF);
          ip += length;
          continue;
        }
      }
    }
    dst[op++] = in[ip++];
  }
  if (op > n) {
    write_stored(input, out);
    return;
  }
  // Moves the first item's bit up to the top of a partly filled word: five items need a shift of
  // 11.
  control <<= (kItemsPerControlWord - items);
  dst[control_at] = static_cast<Byte>(control >> 8);
  dst[control_at + 1] = static_cast<Byte>(control);
  out.resize(op);
}

bool decode_block(std::string_view encoded, std::string& out, std::size_t max_output, std::string& error) {
  out.clear();
  max_output = std::min(max_output, kMaxBlockSize);
  if (encoded.empty()) {
    error = "empty block";
    return false;
  }
  const Byte* src = reinterpret_cast<const Byte*>(encoded.data());
  const std::size_t n = encoded.size();
  if (src[0] == kStoredBlock) {
    if (n - 1 > max_output) {
      error = "stored block larger than allowed";
      return false;
    }
    out.assign(encoded.substr(1));
    return true;
  }
  if (src[0] != kCompressedBlock) {
    error = "unknown block type";
    return false;
  }
  if (n < kCompressedHeaderBytes) {
    error = "truncated control word";
    return false;
  }
  // The buffer takes its full permitted size at once and is written by index; op counts the real
  // bytes and stays at or below max_output, which keeps the subtractions below from wrapping.
  out.resize(max_output);
  Byte* dst = reinterpret_cast<Byte*>(out.data());
  std::size_t op = 0;
  std::size_t ip = 1;
  std::uint32_t control = 0;
  // Starting as if a word were used up makes the first turn load one.
  int items = kItemsPerControlWord;
  auto fail = [&](const char* why) {
    out.clear();
    error = why;
    return false;
  };
  while (ip < n) {
    if (items == kItemsPerControlWord) {
      if (n - ip < kControlWordBytes) return fail("truncated control word");
      control = (static_cast<std::uint32_t>(src[ip]) << 8) | src[ip + 1];
      ip += kControlWordBytes;
      items = 0;
      // A control word with nothing after it is accepted, so a three-byte compressed block decodes
      // to empty output.
      if (ip == n) break;
    }
    const bool set = (control & 0x8000) != 0;
    control = (control << 1) & 0xFFFF;
    ++items;
    if (!set) {
      if (op >= max_output) return fail("block decodes to more than allowed");
      dst[op++] = src[ip++];
      continue;
    }
    if (n - ip < kCopyItemBytes) return fail("truncated item");
    const std::size_t b0 = src[ip];
    const std::size_t b1 = src[ip + 1];
    const std::size_t offset = b0 * 16 + (b1 >> 4);
    if (offset == 0) {
      if (n - ip < kRunItemBytes) return fail("truncated item");
      const std::size_t count = (b1 & 0x0F) * 256 + src[ip + 2] + kMinRun;
      if (count > max_output - op) return fail("block decodes to more than allowed");
      std::fill_n(dst + op, count, src[ip + 3]);
      op += count;
      ip += kRunItemBytes;
      continue;
    }
    const std::size_t length = (b1 & 0x0F) + kMinCopy;
    // The offset may reach back no further than the bytes already decoded; op itself is the first
    // byte of the block.
    if (offset > op) return fail("copy reaches before the block");
    if (length > max_output - op) return fail("block decodes to more than allowed");
    // Byte by byte: the source may overlap what is being written.
    for (std::size_t i = 0; i < length; ++i, ++op) dst[op] = dst[op - offset];
    ip += kCopyItemBytes;
  }
  out.resize(op);
  return true;
}

}  // namespace kestrune::exchange
