// Packing a list of files and directories into one ".compress" archive and
// unpacking it again (layout in archive_format.h).
//
// The one idea: the unpacker trusts nothing in the archive. It walks the
// records with an explicit stack (depth capped), accepts only names that
// stay inside the target, never follows a link, and refuses an archive that
// ends inside a file or an open directory, so a truncated or forged archive
// is an error and never a quietly partial tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::exchange {

// Packs every file and directory matching `patterns` (a path whose last
// component may hold "*" and "?"). Returns the number of files packed (0 for
// an empty set: the archive then holds the magic alone and is still a valid,
// restorable archive), or -1 with the reason in `message`, in which case no
// archive is left behind. The archive is written durably (".tmp", fsync,
// rename). `message` is empty on success.
int pack(std::string_view archive_path, const std::vector<std::string>& patterns, std::string& message);

// Unpacks into `target_directory` (created when missing). Returns the number
// of files written, or -1 with the reason in `message`; what was written
// before a failure stays (callers unpack into a fresh folder).
int unpack(std::string_view archive_path, std::string_view target_directory, std::string& message);

// Unpacks from memory; the archive name only appears in messages.
int unpack_bytes(std::string_view archive, std::string_view name, std::string_view target_directory,
                 std::string& message);

// 1 when the file begins with the archive magic, 0 when it does not, -1 when
// it cannot be opened.
int is_archive(std::string_view path);

}  // namespace kestrune::exchange
