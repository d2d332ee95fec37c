// The POSIX file calls behind durable rewrites and unique names: checked
// writes, fsync of a file and of its folder, and exclusive creation. Kept
// here so the foundation's file helpers hold no platform code.
#pragma once

#include <cstddef>
#include <string>

namespace kestrune::platform {

// Opens `path` for writing, creating or truncating it, close-on-exec, with
// exactly the permission bits `mode`. Returns the descriptor or -1 with
// errno set.
int open_for_rewrite(const std::string& path, unsigned mode);

// Creates `path` only when no file of that name exists (O_CREAT|O_EXCL) with
// mode 0600. Returns the descriptor or -1 with errno set (EEXIST when taken).
int open_exclusive(const std::string& path);

// From now on the process creates files 0600 and folders 0700 at most (a
// umask of 077): the work area holds password hashes, logs and values that
// other local users must not read.
void restrict_new_files();

// Writes every byte, retrying short writes and EINTR; false with errno set.
bool write_all(int fd, const void* data, std::size_t size);

// fsync of an open descriptor; false with errno set.
bool sync_descriptor(int fd);

// Flushes the folder entry of a renamed file so the new name survives a crash.
bool sync_directory(const std::string& directory);

// Creates or truncates `path` for writing, mode 0600, refusing to follow a
// symbolic link in its last component, so an unpacked name can never write
// through a link planted beside it. The descriptor or -1 with errno set.
int open_for_write_no_follow(const std::string& path);
// Opens `path` for appending, creating it with mode 0600 (never through a
// symbolic link). The descriptor or -1 with errno set.
int open_for_append(const std::string& path);
// Appends every byte to an append-mode descriptor; on failure cuts the file
// back to its length before, so no half record stays. False with errno set.
bool append_whole(int fd, const void* data, std::size_t size);
// True when `path` itself (not what a link names) is a directory.
bool is_real_directory(const std::string& path);
// Gives the file `from` the second name `to` only when no file of that name
// exists: an atomic claim of a name for a file already written whole. False
// with errno set (EEXIST when taken).
bool link_new_name(const std::string& from, const std::string& to);
// Opens an existing file for writing in place (no truncation). The
// descriptor or -1 with errno set.
int open_for_update(const std::string& path);
// Writes every byte at `offset`, retrying short writes and EINTR.
bool write_all_at(int fd, const void* data, std::size_t size, std::size_t offset);
// fdatasync of an open descriptor.
bool sync_data(int fd);
// True for the error numbers of a full disk or an exhausted quota.
bool is_no_space(int error_number);
// close(); false with errno set.
bool close_descriptor(int fd);

// Permission bits of an existing file, or `fallback` when there is none.
unsigned file_mode_or(const std::string& path, unsigned fallback);

// Text of an error number, safe on many threads.
std::string error_text(int error_number);

}  // namespace kestrune::platform
