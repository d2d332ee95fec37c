// Path and file operations every subsystem uses: joining a directory setting
// with a file name, directory creation, removal and sorted listing, copies,
// sizes, unique names, and the one durable-write helper (safe_write_file /
// SafeFile) through which every rewrite of a server file goes. Paths use "/".
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::foundation {

// ---- Paths -----------------------------------------------------------------

// Joins a trusted directory and file name with exactly one "/" between them.
// The name is cleaned first (tab, CR, LF become "_", at most 511 characters).
// Empty directory: the name alone; empty name: the directory with one
// trailing "/". Only for names the server itself chose or an administrator
// configured; names from outside go through safe_path_join.
std::string path_join(std::string_view directory, std::string_view name);

// Joins `directory` with a name that came from outside the process (uploads,
// template names, backup and import names). Refuses (returns false, leaves
// `out` empty) an empty name, "." or "..", any "/" or "\\", NUL or other
// control characters, and anything path_join would not keep verbatim.
bool safe_path_join(std::string_view directory, std::string_view name, std::string& out);

// The name up to its last "."; a name ending in "." or "..", or whose only
// dot is its first character, is returned whole.
std::string path_without_extension(std::string_view name);
// Position of the last "." of the final component, or npos.
std::size_t path_extension_position(std::string_view name);
// The text after the last "." of the final component ("" when none).
std::string path_extension(std::string_view name);
// The text after the last "/", optionally without its extension.
std::string path_base_name(std::string_view path, bool without_extension = false);
// The text up to and including the last "/", or "" when there is none.
std::string path_directory(std::string_view path);
// For a file path: the directory above the file's directory (with its "/"),
// or with `name_only` the name of the file's own directory.
std::string path_containing_directory(std::string_view path, bool name_only);
// The path without trailing "/" (the root "/" itself is kept).
std::string path_strip_trailing_separator(std::string_view path);

// ---- Files and directories -------------------------------------------------

// Verbose file messages (debug level) while the backup and mirror code do
// their file work; process-wide.
void set_verbose_file_messages(bool on);
bool verbose_file_messages();

// Creates the directory part of `path` (up to its last "/"; give a trailing
// "/" to create the path itself). With parents every level after the root is
// created in turn. Returns 1 created, 0 failed, -1 already there.
int create_directory(std::string_view path, bool with_parents);

// Flags of remove_directory.
enum RemoveFlags : int {
  kRemoveSelf = 1,      // remove the directory itself
  kRemoveRecurse = 2,   // recurse into subdirectories first
  kRemoveFiles = 4,     // remove every file in the directory
  kRemoveParents = 8,   // after removing it, remove each parent while that succeeds
};
// Returns the number of files found. Symbolic links are removed as files and
// never followed, so a link cannot lead the removal outside the tree.
int remove_directory(std::string_view directory, int flags);

// Bits of list_directory's `what`.
enum ListFlags : int { kListFiles = 1, kListDirectories = 2, kListNamesOnly = 4 };
// Entries of `directory` whose name matches the base name of `pattern`
// (wildcards "*" and "?", without regard to case), each directory's entries
// sorted by name; directories carry a trailing "/". "." and ".." are skipped.
// Recursive listing visits subdirectories breadth first.
std::vector<std::string> list_directory(std::string_view directory, std::string_view pattern,
                                        int what, bool recursive);
std::vector<std::string> list_directories(std::string_view directory);
std::vector<std::string> list_files(std::string_view directory, std::string_view pattern);

// Copies `source` over `target` (through "<target>.tmp") and returns the
// bytes copied; 0 when the source is missing, the target cannot be written,
// or the source is empty.
std::int64_t copy_file(std::string_view source, std::string_view target);

// Replaces the six "X" that end `path_template` and creates that file empty,
// mode 0600, with O_CREAT|O_EXCL, so two callers can never be handed the same
// name. Returns the path of the created file, or "" when none could be made.
std::string unique_name(std::string_view path_template);
// As unique_name, but hands back the open descriptor (caller closes it);
// -1 on failure. `path` receives the name.
int create_unique_file(std::string_view path_template, std::string& path);

bool file_exists(std::string_view path);
bool is_directory(std::string_view path);
// Size of an open file in bytes, or 0.
std::int64_t open_file_size(std::FILE* file);
// Size by name without opening: bytes, -1 for a directory, 0 when missing.
std::int64_t file_size(std::string_view path);
// rename() replaces an existing target atomically.
bool rename_file(std::string_view from, std::string_view to);
bool remove_file(std::string_view path);
// The whole file, or false when it cannot be read.
bool read_file(std::string_view path, std::string& contents);

// ---- Durable rewrites ------------------------------------------------------

// Writes "<target>.tmp" completely with checked writes, fsyncs it, renames it
// over `target` and fsyncs the folder: a crash leaves either the old file or
// the new one, never a mixture. On failure the target is untouched, the .tmp
// is removed and `error` (when given) holds a one-line reason.
bool safe_write_file(std::string_view target, std::string_view contents,
                     std::string* error = nullptr);
// The same, the new file getting the permission bits `mode` whatever the
// old one had (a file of secrets made private on its next rewrite).
bool safe_write_file_with_mode(std::string_view target, std::string_view contents, unsigned mode,
                               std::string* error = nullptr);

// The same rewrite for files written in pieces (bins, change files). Nothing
// reaches `target` until commit() succeeds; an object destroyed without a
// successful commit removes its .tmp.
class SafeFile {
 public:
  SafeFile() = default;
  ~SafeFile();
  SafeFile(const SafeFile&) = delete;
  SafeFile& operator=(const SafeFile&) = delete;

  // Creates "<target>.tmp" (keeping the target's permission bits, 0600 for a
  // new file; `mode` when given). False with `error()` set when it cannot.
  bool open(std::string_view target, std::optional<unsigned> mode = std::nullopt);
  bool write(std::string_view data);
  bool write(const void* data, std::size_t size);
  // fsync, rename over the target, fsync the folder.
  bool commit();
  // Removes the .tmp without touching the target.
  void abandon();

  bool is_open() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }
  // The error number of the failure (0 when none), so that a caller can
  // tell a full disk from other faults.
  int error_number() const { return error_number_; }
  const std::string& temp_path() const { return temp_path_; }

 private:
  bool fail(const char* what);

  int fd_ = -1;
  int error_number_ = 0;
  bool failed_ = false;
  std::string target_;
  std::string temp_path_;
  std::string error_;
};

}  // namespace kestrune::foundation
