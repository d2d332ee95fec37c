// Bin: one bin file of the directory store held in memory, with its list of
// free spaces and its DN range, and the two operations that change it:
// bin_add stores one record image, bin_remove clears one record. Memory and
// disk never disagree: when a change cannot reach disk the image is put back
// as it was and the caller is told.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/thread_identity.h"
#include "store/bin_lock.h"

namespace kestrune::store {

// How a changed bin reaches disk; one for the whole server.
enum class StoreMode {
  NoDisk,        // bin_no_disk: images change in memory only
  PatchInPlace,  // bin_safe_write false: changed bytes written at their offsets
  SafeWrite,     // default: the whole image replaces the file (tmp, fsync, rename)
};

// One free space inside a bin. The single `end` entry stands for the room
// between the terminator and the capacity; its size may be negative.
struct ClearSpace {
  std::size_t position = 0;
  std::int64_t size = 0;
  bool end = false;
};

// Whole-bin check (the data manager, the start-up check, the fast import).
using BinChecker = std::function<bool(const Bin& bin)>;
// The check of the one record a change wrote, at `offset` of the bin's image,
// run after the change when verification is on; the rest of the bin keeps
// the whole-bin check it passed when it was loaded.
using RecordChecker = std::function<bool(const Bin& bin, std::size_t offset)>;

// Server-wide settings of the bins, read once when the store starts. The
// caller keeps it alive while bins are used.
struct BinOptions {
  int capacity_k = 100;  // bin_ksize
  StoreMode mode = StoreMode::SafeWrite;
  bool verify_changes = true;           // bin_verify_changes (off in NoDisk)
  std::string bins_root;                // value files are only followed inside it
  std::string support_contact = "the directory administrator";
  BinChecker checker;                   // none: the record rules of bin_record.h
  RecordChecker record_checker;         // none: `checker` over the whole bin
  std::function<void()> request_shutdown;  // a verified bin failed its check

  std::int64_t capacity() const { return static_cast<std::int64_t>(capacity_k) * 1000; }
};

class Bin {
 public:
  // A bin for `path`, not loaded; `file_size` is the size on disk.
  Bin(std::string path, std::size_t file_size);
  Bin(const Bin&) = delete;
  Bin& operator=(const Bin&) = delete;

  // Process-wide sequence number ("BIN %d").
  const int number;
  std::string path;
  // Bytes in use, from the start of the file to the end of the terminator.
  std::size_t size = 0;
  // The whole file in memory when `loaded`; image.size() >= size.
  std::string image;
  bool loaded = false;
  std::vector<ClearSpace> clear_spaces;
  std::optional<std::string> lowest_dn;
  std::optional<std::string> highest_dn;
  std::atomic<long> use_count{0};
  BinLock lock;
  bool sorted = false;
  // Goes up whenever record positions in the image may have changed (add,
  // remove, load, rewrite). A cached record position is trusted only while
  // the counter it was taken with is still current.
  std::atomic<std::uint64_t> change_count{0};
  // The largest free space, kept by every change to `clear_spaces`, so a
  // writer looking for room skips full bins without locking each one.
  // kAnySize: the bin holds no records (it takes a record of any size) or
  // its spaces are not known yet.
  static constexpr std::int64_t kAnySize = INT64_MAX;
  std::atomic<std::int64_t> largest_space{kAnySize};

  std::string_view view() const { return std::string_view(image).substr(0, size); }
};

// Loads the image and rebuilds its clear index. True when loaded.
bool bin_load(Bin& bin, int capacity_k);

// Rebuilds the free-space list and DN range from the image. A damaged image
// (record length negative or running past the end) logs the damage and calls
// the corruption handler, which by default ends the process: serving from a
// bin whose layout is unknown would corrupt it further.
bool rebuild_clear_index(Bin& bin, int capacity_k);

// Called after the damage lines were logged; the default ends the process
// with status 1. Tests and tools that inspect damaged bins replace it.
using BinCorruptionHandler = void (*)(const Bin& bin);
void set_bin_corruption_handler(BinCorruptionHandler handler);
// Support contact named in the damage message.
void set_bin_support_contact(std::string contact);

// Creates a new empty bin image in memory for `path` (size 4, one end space
// of the full capacity). Writing the file is the caller's (da_create_bin).
void bin_init_empty(Bin& bin, int capacity_k);

// False when the bin's free space (largest_space) cannot hold a record of
// `length` bytes: bin_add would refuse it. A hint, read without a lock; only
// bin_add decides.
bool bin_may_take(const Bin& bin, std::size_t length);

// bin_add: stores `record` (a built record image). 1 stored, 0 refused (no
// room, check failed, write failed), -1 try again (lock not
// granted or free space taken meanwhile). The caller must not hold a lock on
// the bin. A bin holding no records takes a record larger than its capacity,
// so an oversized entry gets a bin of its own.
int bin_add(Bin& bin, std::string_view record, const BinOptions& options);

// Clears the record at `offset`. The caller holds a read lock. 1 cleared,
// 0 refused (check failed, write failed), -1 try again.
int bin_remove(Bin& bin, std::size_t offset, const BinOptions& options);

// Writes the whole image safely (tmp, fsync, rename, fsync folder). The
// caller holds the swap or exclusive lock. False leaves the old file.
bool bin_safe_write(const Bin& bin);

// Deferred bin writes for one thread's bulk job (an import). While a batch
// lives on a thread, the changes that thread makes reach the images in
// memory at once, as always, and the changed bins are remembered instead of
// rewritten after every record; flush() writes each remembered bin once,
// safely. Nothing the job has not yet reported done is at risk: the job
// flushes before it reports, and a failed flush is its failure. Other
// threads' changes are written as usual (and carry the batch's records of a
// bin they change with them). Bins live as long as their store, so the
// remembered pointers stay valid while the job's store does.
class BinWriteBatch {
 public:
  BinWriteBatch();
  // Flushes what is still remembered.
  ~BinWriteBatch();
  BinWriteBatch(const BinWriteBatch&) = delete;
  BinWriteBatch& operator=(const BinWriteBatch&) = delete;
  // Writes every remembered bin; false (logged) when one could not be
  // locked or written.
  bool flush();
  // Bins changed since the last flush.
  std::size_t pending() const;
};

// True on a thread whose bin writes a batch defers.
bool bin_writes_deferred();

}  // namespace kestrune::store
