// Byte layout of the schema index files, shared by their reader and writer.
// The files keep every field and structure on the ItemId it was first given;
// stored records name attributes only by that id. All integers are 32-bit
// little-endian; texts are a 32-bit length followed by the bytes (no zero);
// an ItemId is its length byte followed by its bytes.
#pragma once

#include <cstdint>

namespace kestrune::schema::index_format {

inline constexpr const char* kFieldsFile = "fields.idx";
inline constexpr const char* kStructFile = "struct.idx";
inline constexpr const char* kMapFile = "map.idx";
inline constexpr const char* kNextIdFile = "next.id";

// First byte of "fields.idx", "struct.idx" and "next.id".
inline constexpr char kVersion = 'a';

// "fields.idx" record, repeated to the end of the file:
//   tag(1) id(1+n) name_len(4) name(N) type(1) max_length(4, signed)
//   flags(4; 1 in kFieldTagShortFlags records) match_len(4) match(M) usage(4, signed)
inline constexpr char kFieldTag = 'v';
// Older records whose flags take one byte (the low byte of the flag word).
inline constexpr char kFieldTagShortFlags = 'V';

// "struct.idx" record, repeated to the end of the file:
//   tag(1) id(1+n) name_len(4) name(N)
//   system_count(4) system ids, required_count(4) required ids,
//   allowed_count(4) allowed ids; each member id as 1+n bytes.
inline constexpr char kStructTag = 'S';

// "next.id": version(1) next_field_id(1+n) next_struct_id(1+n).

// "map.idx": text lines in this format (alias, target name, line end); lines
// starting with "#", CR or LF are skipped; words 2 and 3 are alias and target.
inline constexpr const char* kMapLineFormat = "map %s %s%s";
inline constexpr const char* kMapLineEnd = "\r\n";

}  // namespace kestrune::schema::index_format
