// The change file: one replicated change as one small file, the unit the
// journal writes per partner, the mirror protocol carries and the receiver
// applies. Its layout is written here once for the writer and the reader.
//
// A file holds a first line "<size>\t<command>\t<dn>\n" and then:
//   add:    exactly <size> octets of the stored record (length field
//           included), then per value kept in a value file, in record order,
//           a line "<size>\t<path on the writer>\n" and that many octets;
//   remove: nothing (the size is still the record's extent);
//   BLANK:  "0\tBLANK\t\n", a file that carries no change.
//
// Names, inside the hour directory "<time DIV 3600>":
//   "<time MOD 3600>.<milliseconds>_<origin tag>_mirror_<sequence>"
// The sequence is the origin's own persisted change number (at least six
// digits, zero-padded), so names of one origin sort numerically by it; the
// writer adds "-0.dat", the receiver ".dat".
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune::replication::change_file {

inline constexpr const char* kAdd = "add";
inline constexpr const char* kRemove = "remove";
inline constexpr const char* kBlank = "BLANK";
inline constexpr const char* kBlankContents = "0\tBLANK\t\n";
inline constexpr const char* kNameMarker = "_mirror_";
inline constexpr const char* kFinalExtension = ".dat";
// What the writer appends before ".dat" (the first free of "-0".."-100").
inline constexpr const char* kWriterSuffix = "-0";
// Outgoing files are written under this extension and renamed only once
// the store committed the change.
inline constexpr const char* kPendingExtension = ".pending";
// Incoming files of every origin live below B/"in"; no partner may use it.
inline constexpr const char* kIncomingDirectory = "in";
inline constexpr int kSequenceDigits = 6;
inline constexpr int kSequenceMaxDigits = 20;
// Tags are [A-Za-z0-9-]+ of at most this many characters.
inline constexpr std::size_t kTagMax = 511;
// Hours are decimal, at most this many digits (good for another 1000 years).
inline constexpr std::size_t kHourMaxDigits = 10;
// The largest change file accepted from a peer: a record and its value
// files, far beyond any real entry, small enough to hold in memory.
inline constexpr std::int64_t kMaxFileSize = 64LL * 1024 * 1024;

}  // namespace kestrune::replication::change_file
