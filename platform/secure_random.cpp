// The kernel's random source: getrandom, falling back to /dev/urandom on
// kernels or sandboxes that refuse the call.
#include "platform/secure_random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

namespace kestrune::platform {

namespace {

// Fills the whole buffer or returns false. A short read only advances done, while end of file or
// an error other than EINTR leaves it below size.
bool read_urandom(unsigned char* out, std::size_t size) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, out + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return done == size;
}

}  // namespace

bool secure_random_fill(void* output, std::size_t size) {
  auto* out = static_cast<unsigned char*>(output);
  std::size_t done = 0;
  while (done < size) {
    // Flags 0 waits until the kernel's pool is initialised, which matters early in boot.
    const ssize_t got = ::getrandom(out + done, size - done, 0);
    if (got < 0 && errno == EINTR) continue;
    // Octets already obtained stay; only the rest comes from the device.
    if (got < 0) return read_urandom(out + done, size - done);
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace kestrune::platform
