// POSIX implementation of the durable-write primitives.
#include "platform/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kestrune::platform {

// Wraps the POSIX descriptor calls that create, fill, flush and close files, reporting failure by
// return value with errno as the detail. The open functions try again when a signal interrupts
// them and set close-on-exec, so a started program does not inherit the descriptor. A durable
// rewrite goes through write_all(), then sync_descriptor() on the file, then sync_directory() once
// the name is in place.
int open_for_rewrite(const std::string& path, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  // A file left from an earlier attempt keeps its old bits otherwise.
  if (fd >= 0) ::fchmod(fd, static_cast<mode_t>(mode));
  return fd;
}

// Process-wide: a file requested with 0666 comes out as 0600. The fchmod() in open_for_rewrite()
// is not masked, so the mode asked for there still holds.
void restrict_new_files() { ::umask(077); }

int open_exclusive(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int open_for_update(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Leaves the descriptor's own position alone. The descriptor must not be in append mode, where
// Linux ignores the offset and writes at the end.
bool write_all_at(int fd, const void* data, std::size_t size, std::size_t offset) {
  const char* at = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t written = ::pwrite(fd, at + done, size - done, static_cast<off_t>(offset + done));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<std::size_t>(written);
  }
  return true;
}

bool sync_data(int fd) { return ::fdatasync(fd) == 0; }

bool is_no_space(int error_number) { return error_number == ENOSPC || error_number == EDQUOT; }

bool link_new_name(const std::string& from, const std::string& to) { return ::link(from.c_str(), to.c_str()) == 0; }

int open_for_write_no_follow(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int open_for_append(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool append_whole(int fd, const void* data, std::size_t size) {
  // With 1000 bytes in the file and a 300-byte record that stops after 120, the file is cut from
  // 1120 back to 1000. Writers of one file must take turns, or the cut could remove another's
  // record.
  const off_t before = ::lseek(fd, 0, SEEK_END);
  if (write_all(fd, data, size)) return true;
  const int saved = errno;
  if (before >= 0 && ::ftruncate(fd, before) != 0) {
    // The write error is the one to report.
  }
  errno = saved;
  return false;
}

bool is_real_directory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      // A write() that returns 0 sets no errno, so one is supplied for the caller to report.
      errno = EIO;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool sync_descriptor(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool sync_directory(const std::string& directory) {
  // An empty folder name stands for the current folder, as with a bare file name.
  int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = sync_descriptor(fd);
  // close() may overwrite errno, which has to describe the failed sync.
  int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

// Not repeated on EINTR: Linux has already released the number, and another thread may have been
// given it.
bool close_descriptor(int fd) { return ::close(fd) == 0; }

unsigned file_mode_or(const std::string& path, unsigned fallback) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fallback;
  return static_cast<unsigned>(st.st_mode & 0777);
}

std::string error_text(int error_number) {
  return std::error_code(error_number, std::generic_category()).message();
}

}  // namespace kestrune::platform
