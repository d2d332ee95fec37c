// Intent records: a small write-ahead file per multi-record change. It lists
// every record the change removes and adds and is durable before the first
// bin changes; it goes when the last one has changed. Whatever a crash
// interrupts, start-up finds the file and rolls the change forward - the new
// records stored, the old ones cleared - so a rename is whole or, when the
// crash came before the file was complete, not begun.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/change_set.h"

namespace kestrune::store {

namespace intent_format {
// Folder below the bins folder; its name cannot be a bucket or hash folder.
inline constexpr const char* kFolder = "intents";
// File name inside it, from a number that only grows within one run.
inline constexpr const char* kFilePattern = "%llu.intent";
inline constexpr std::string_view kSuffix = ".intent";
// The file: magic, change count, the changes, end mark. Lengths and the
// count are 32-bit big-endian as in the bins.
inline constexpr std::string_view kMagic = "KIR1";
// Each change: one kind byte ('R' or 'A'), DN length + DN, image length + image.
inline constexpr std::string_view kEndMark = "END.";
}  // namespace intent_format

// The bytes of an intent file for `changes`.
std::string intent_encode(const ChangeSet& changes);
// The changes of an intent file; nothing when it is not whole.
std::optional<ChangeSet> intent_decode(std::string_view bytes);

// Writes the intent file `number` below `bins_root` durably. The path, or
// nothing after logging when it cannot be written.
std::optional<std::string> intent_write(std::string_view bins_root, std::uint64_t number, const ChangeSet& changes);
// Removes a finished intent file (and makes its removal durable).
void intent_remove(const std::string& path);
// The intent files left below `bins_root`, oldest first.
std::vector<std::string> intent_pending(std::string_view bins_root);

}  // namespace kestrune::store
