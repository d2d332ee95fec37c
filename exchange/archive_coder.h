// The archive's block coder: a small LZ77 coder with run items, one block of
// at most kMaxBlockSize bytes at a time. The one idea: a block never grows by
// more than one byte, because whatever would come out longer than the input
// is written in the stored form instead.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "exchange/archive_format.h"

namespace kestrune::exchange {

// Encodes `input` (at most kMaxBlockSize bytes) into `out`, replacing its
// contents. The result is at most input.size() + 1 bytes.
void encode_block(std::string_view input, std::string& out);

// Decodes one block into `out`, replacing its contents. Fails (false, with a
// one-line reason in `error`) on an empty block, an unknown type byte, a
// truncated control word or item, a copy from before the block's start, or
// more than `max_output` bytes of output (never above kMaxBlockSize).
bool decode_block(std::string_view encoded, std::string& out, std::size_t max_output, std::string& error);

}  // namespace kestrune::exchange
