// Bin images, their free-space lists, and the two changes a bin undergoes:
// storing a record (bin_add) and clearing one (bin_remove). Each change is
// made in memory, then put on disk in the server's store mode; when that
// fails the image goes back to what it was, so memory and disk agree.
#include "store/bin.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>

#include "foundation/file_utils.h"
#include "foundation/log.h"
#include "platform/files.h"
#include "store/bin_format.h"
#include "store/bin_record.h"
#include "store/database_log.h"
#include "store/disk_space.h"
#include "store/speed_index.h"

namespace kestrune::store {

namespace fmt = bin_format;
using foundation::log_debug;
using foundation::log_error;
using foundation::log_info;

namespace {

std::atomic<int> next_bin_number{1};
std::atomic<BinCorruptionHandler> corruption_handler{nullptr};
std::mutex contact_guard;
std::string support_contact = "the directory administrator";

int as_int(std::size_t value) { return static_cast<int>(value); }

bool bin_has_no_records(const Bin& bin);

// Keeps the hint of bin_may_take: called after every change of the spaces.
void note_free_space(Bin& bin) {
  std::int64_t largest = 0;
  for (const ClearSpace& space : bin.clear_spaces) largest = std::max(largest, space.size);
  if (bin_has_no_records(bin)) largest = Bin::kAnySize;
  bin.largest_space.store(largest, std::memory_order_relaxed);
}

// What a change overwrote, so that a change that cannot reach disk can be
// taken back byte for byte.
class ImageUndo {
 public:
  explicit ImageUndo(const Bin& bin)
      : image_length_(bin.image.size()),
        size_(bin.size),
        spaces_(bin.clear_spaces),
        lowest_(bin.lowest_dn),
        highest_(bin.highest_dn),
        sorted_(bin.sorted) {}

  void save(const Bin& bin, std::size_t offset, std::size_t length) {
    if (offset >= bin.image.size()) return;
    length = std::min(length, bin.image.size() - offset);
    saved_.emplace_back(offset, bin.image.substr(offset, length));
  }

  void restore(Bin& bin) const {
    bin.image.resize(std::max(bin.image.size(), image_length_));
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) bin.image.replace(it->first, it->second.size(), it->second);
    bin.image.resize(image_length_);
    bin.size = size_;
    bin.clear_spaces = spaces_;
    bin.lowest_dn = lowest_;
    bin.highest_dn = highest_;
    bin.sorted = sorted_;
    ++bin.change_count;
    note_free_space(bin);
  }

 private:
  std::size_t image_length_;
  std::size_t size_;
  std::vector<ClearSpace> spaces_;
  std::optional<std::string> lowest_;
  std::optional<std::string> highest_;
  bool sorted_;
  std::vector<std::pair<std::size_t, std::string>> saved_;
};

// One patch of the file in PatchInPlace mode: the image bytes [offset,
// offset+length) written at the same offset. Patches are applied in order
// with a data sync after each, ordered so that the file parses at every step
// (the length word that makes a new record visible goes last).
struct Patch {
  std::size_t offset;
  std::size_t length;
};

bool apply_patches(const Bin& bin, const std::vector<Patch>& patches) {
  int fd = platform::open_for_update(bin.path);
  if (fd < 0) {
    note_write_failure(errno);
    log_error("BIN_BASE: Failed to open BIN {%s} 'bin_add'", bin.path.c_str());
    return false;
  }
  bool ok = true;
  for (const Patch& patch : patches) {
    ok = platform::write_all_at(fd, bin.image.data() + patch.offset, patch.length, patch.offset) &&
         platform::sync_data(fd);
    if (!ok) {
      note_write_failure(errno);
      break;
    }
  }
  if (!platform::close_descriptor(fd)) ok = false;
  return ok;
}

// How a change may reach disk when its mode's way fails.
enum class Fallback {
  None,
  // A removal only marks bytes the file already has: on a full disk, where
  // no temporary copy of the bin fits, it is patched in place instead.
  PatchWhenFull,
};

// The bins a thread's write batch holds back (see BinWriteBatch).
struct DeferredWrites {
  int depth = 0;
  // Each changed bin once, with the options its change was made under.
  std::vector<std::pair<Bin*, const BinOptions*>> bins;
};
thread_local DeferredWrites deferred;

// Puts a changed image on disk in the store mode. In PatchInPlace a failed
// patch falls back to rewriting the whole bin safely.
bool persist(const Bin& bin, const BinOptions& options, const std::vector<Patch>& patches,
             Fallback fallback = Fallback::None, bool may_defer = true) {
  if (may_defer && deferred.depth > 0 && options.mode != StoreMode::NoDisk) {
    Bin* changed = const_cast<Bin*>(&bin);
    auto known = std::find_if(deferred.bins.begin(), deferred.bins.end(),
                              [changed](const auto& held) { return held.first == changed; });
    if (known == deferred.bins.end()) deferred.bins.emplace_back(changed, &options);
    return true;
  }
  switch (options.mode) {
    case StoreMode::NoDisk:
      return true;
    case StoreMode::PatchInPlace:
      if (apply_patches(bin, patches)) return true;
      return bin_safe_write(bin);
    case StoreMode::SafeWrite:
      if (bin_safe_write(bin)) return true;
      if (fallback == Fallback::PatchWhenFull && take_disk_full()) {
        log_info("BIN_BASE: No room for a new copy of {%s} - clearing the record in place", bin.path.c_str());
        if (apply_patches(bin, patches)) return true;
        note_write_failure(ENOSPC);
      }
      return false;
  }
  return false;
}

// After a failed persist the memory image is back to the old one; in
// PatchInPlace some patches may have reached the file, so the old image is
// written whole to make the file match memory again.
void repair_after_failed_persist(const Bin& bin, const BinOptions& options) {
  if (options.mode == StoreMode::PatchInPlace && !bin_safe_write(bin)) {
    log_error("BIN_BASE: BIN file may differ from memory {%s}", bin.path.c_str());
  }
}

bool verify_bin(const Bin& bin, const BinOptions& options) {
  if (options.checker) return options.checker(bin);
  return scan_image(bin.view(), bin.size, true).sound;
}

// The check after a change: the chain of record lengths across the whole
// image (cheap, and what every later read relies on) and the full rules on
// the record the change wrote. Without a record checker, the whole bin.
bool verify_change(const Bin& bin, const BinOptions& options, std::optional<std::size_t> written) {
  if (!options.record_checker) return verify_bin(bin, options);
  if (!scan_image(bin.view(), bin.size, false).sound) return false;
  return !written || options.record_checker(bin, *written);
}

bool verification_on(const BinOptions& options) {
  return options.verify_changes && options.mode != StoreMode::NoDisk;
}

void widen_dn_range(Bin& bin, std::string_view dn) {
  if (!bin.lowest_dn || compare_dn(dn, *bin.lowest_dn) < 0) bin.lowest_dn = std::string(dn);
  if (!bin.highest_dn || compare_dn(dn, *bin.highest_dn) > 0) bin.highest_dn = std::string(dn);
}

void write_cleared_header(Bin& bin, std::size_t position, std::int64_t extent) {
  fmt::write_u32(bin.image.data() + position, static_cast<std::uint32_t>(extent - fmt::kLengthSize));
  bin.image[position + fmt::kLengthSize] = '\0';
}

// The free space bin_add uses: an exact fit wins at once, else the smallest
// space that leaves room for a cleared header after the record.
std::optional<std::size_t> choose_space(const Bin& bin, std::size_t length) {
  std::optional<std::size_t> best;
  auto wanted = static_cast<std::int64_t>(length);
  for (std::size_t i = 0; i < bin.clear_spaces.size(); ++i) {
    const ClearSpace& space = bin.clear_spaces[i];
    if (space.size == wanted) return i;
    if (space.size > wanted + 5 && (!best || space.size < bin.clear_spaces[*best].size)) best = i;
  }
  return best;
}

bool bin_has_no_records(const Bin& bin) { return bin.size == fmt::kEmptyBinSize; }

std::optional<std::size_t> end_space(const Bin& bin) {
  for (std::size_t i = 0; i < bin.clear_spaces.size(); ++i) {
    if (bin.clear_spaces[i].end) return i;
  }
  return std::nullopt;
}

}  // namespace

Bin::Bin(std::string bin_path, std::size_t file_size)
    : number(next_bin_number.fetch_add(1)), path(std::move(bin_path)), size(file_size) {}

void set_bin_corruption_handler(BinCorruptionHandler handler) { corruption_handler.store(handler); }

void set_bin_support_contact(std::string contact) {
  std::lock_guard<std::mutex> hold(contact_guard);
  support_contact = std::move(contact);
}

bool bin_load(Bin& bin, int capacity_k) {
  if (bin.loaded) return true;
  if (bin.path.empty()) {
    log_error("BIN_BASE: No BIN File stated");
    return false;
  }
  std::ifstream in(bin.path, std::ios::binary | std::ios::ate);
  if (!in) {
    log_error("BIN_BASE: Failed to load BIN File {%s}", bin.path.c_str());
    return false;
  }
  std::streamoff expected = in.tellg();
  in.seekg(0);
  std::string image;
  try {
    // Four zero bytes beyond the file: a file cut right after its last record
    // still ends in a terminator.
    image.assign(static_cast<std::size_t>(expected) + fmt::kLengthSize, '\0');
  } catch (const std::bad_alloc&) {
    log_error("BIN_BASE: Failed to create Memory for BIN File {%s}{%s}", bin.path.c_str(), "out of memory");
    return false;
  }
  in.read(image.data(), expected);
  std::streamoff got = in.gcount();
  if (got != expected) {
    log_error("BIN_BASE: Failed to load all BIN into memory {%s} {%d/%d}", bin.path.c_str(), static_cast<int>(got),
              static_cast<int>(expected));
    return false;
  }
  bin.image = std::move(image);
  bin.size = static_cast<std::size_t>(expected);
  bin.loaded = true;
  if (!rebuild_clear_index(bin, capacity_k)) {
    bin.image.clear();
    bin.image.shrink_to_fit();
    bin.loaded = false;
    return false;
  }
  return true;
}

bool rebuild_clear_index(Bin& bin, int capacity_k) {
  if (!bin.loaded) {
    log_error("BIN_BASE: No BIN Data loaded {%s}", bin.path.c_str());
    return false;
  }
  log_debug("BIN_BASE: Build Clear BIN INDEX File (REBUILDING) {BIN %d}{%s}", bin.number, bin.path.c_str());
  log_debug("BIN_BASE: BIN %d: INDEX File (Updating)", bin.number);
  bin.clear_spaces.clear();
  bin.lowest_dn.reset();
  bin.highest_dn.reset();
  ++bin.change_count;

  ImageScan scan = scan_image(bin.image, bin.image.size(), false);
  if (!scan.sound) {
    if (scan.negative_length) {
      log_error("BIN_BASE: *** Data Size unexpected ***");
    } else {
      log_error("BIN_BASE: *** Data Over Run ***");
    }
    std::string contact;
    {
      std::lock_guard<std::mutex> hold(contact_guard);
      contact = support_contact;
    }
    log_error("BIN_BASE: Data Stability Failed: lot=%d {%s}", as_int(scan.bad_offset), bin.path.c_str());
    log_error("BIN_BASE: Can not continue exiting... contact '%s'", contact.c_str());
    BinCorruptionHandler handler = corruption_handler.load();
    if (!handler) std::exit(1);
    handler(bin);
    return false;
  }
  for (const auto& [offset, extent] : scan.cleared) {
    bin.clear_spaces.push_back({offset, static_cast<std::int64_t>(extent), false});
  }
  bin.lowest_dn = scan.lowest_dn;
  bin.highest_dn = scan.highest_dn;
  if (scan.terminator_end != bin.size) {
    log_info("BIN_INDEX: Bin Size being updated from %d to %d {%s}", as_int(bin.size), as_int(scan.terminator_end),
             bin.path.c_str());
    bin.size = scan.terminator_end;
  }
  bin.image.resize(bin.size);
  log_debug("BIN_BASE: BIN %d: INDEX File (Ending)", bin.number);
  std::size_t terminator = bin.size - fmt::kLengthSize;
  std::int64_t end_room = static_cast<std::int64_t>(capacity_k) * 1000 - static_cast<std::int64_t>(terminator);
  bin.clear_spaces.push_back({terminator, end_room, true});
  std::int64_t internal = 0;
  for (const auto& space : bin.clear_spaces) {
    if (!space.end) internal += space.size;
  }
  log_debug("BIN_BASE: BIN %d: %d in %d of %d internal clear space {end=%d} {%s}", bin.number,
            static_cast<int>(internal), as_int(bin.clear_spaces.size()), as_int(bin.size),
            static_cast<int>(end_room), bin.path.c_str());
  note_free_space(bin);
  return true;
}

void bin_init_empty(Bin& bin, int capacity_k) {
  bin.image.assign(fmt::kEmptyBinSize, '\0');
  bin.size = fmt::kEmptyBinSize;
  bin.loaded = true;
  bin.clear_spaces = {{0, static_cast<std::int64_t>(capacity_k) * 1000, true}};
  bin.lowest_dn.reset();
  bin.highest_dn.reset();
  ++bin.change_count;
  note_free_space(bin);
}

bool bin_may_take(const Bin& bin, std::size_t length) {
  return bin.largest_space.load(std::memory_order_relaxed) >= static_cast<std::int64_t>(length);
}

bool bin_safe_write(const Bin& bin) {
  if (bin.path.empty() || !bin.loaded) return false;
  foundation::SafeFile file;
  std::string temporary = bin.path + std::string(fmt::kTemporarySuffix);
  if (!file.open(bin.path) || !file.write(bin.image.data(), bin.size) || !file.commit()) {
    note_write_failure(file.error_number());
    log_error("WRITE FAILED: {%.200s} {%s}", temporary.c_str(), bin.path.c_str());
    if (!file.error().empty()) log_error("BIN_BASE: %s", file.error().c_str());
    file.abandon();
    return false;
  }
  return true;
}

BinWriteBatch::BinWriteBatch() { ++deferred.depth; }

BinWriteBatch::~BinWriteBatch() {
  flush();
  --deferred.depth;
}

std::size_t BinWriteBatch::pending() const { return deferred.bins.size(); }

bool bin_writes_deferred() { return deferred.depth > 0; }

bool BinWriteBatch::flush() {
  std::vector<std::pair<Bin*, const BinOptions*>> bins;
  bins.swap(deferred.bins);
  bool ok = true;
  for (const auto& [bin, options] : bins) {
    // Another writer may hold the bin for a moment; it then writes the image
    // with this batch's records in it, and so does this write after it.
    bool locked = false;
    for (int attempt = 0; attempt < 100 && !(locked = bin_swap_lock(*bin)); ++attempt)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!locked) {
      log_error("BIN_BASE: Failed to get Lock on BIN {%s} to write the batch", bin->path.c_str());
      ok = false;
      continue;
    }
    // The whole-bin check of every change, once per bin and before the
    // bin reaches disk: a bin that fails it is never written.
    if (verification_on(*options)) {
      database_log().write("Verifing Bin: %s {%d}", bin->path.c_str(), as_int(bin->size));
      if (!verify_bin(*bin, *options)) {
        database_log().write("*** Bin Failed Check - Shutting Down *** ");
        log_error("BIN_BASE: BIN failed its check and was not written {%s}", bin->path.c_str());
        bin_swap_unlock(*bin);
        if (options->request_shutdown) options->request_shutdown();
        ok = false;
        continue;
      }
      database_log().write("Record Passed Check");
    }
    if (!bin_safe_write(*bin)) ok = false;
    bin_swap_unlock(*bin);
  }
  return ok;
}

int bin_add(Bin& bin, std::string_view record, const BinOptions& options) {
  if (record.size() <= fmt::kClearedHeaderSize) return 0;
  std::string dn(record_dn(record, record.size(), 0).value_or(std::string_view()));
  foundation::NamedLog& db = database_log();
  database_log_separator();
  db.write("Adding Record: %s", dn.c_str());

  const bool verify = verification_on(options);
  if (verify) {
    db.write("Verifing new Record for Bin: %s {%d}", bin.path.c_str(), as_int(bin.size));
    auto parsed = parse_record(record, record.size(), 0);
    if (!parsed || parsed->cleared || next_record_offset(record, record.size(), 0) != record.size()) {
      db.write("*** Record Failed Check - Continuing *** ");
      return 0;
    }
    db.write("Record Passed Check");
  }
  if (!bin_read_lock(bin, options.capacity_k)) return 0;
  BinReadGuard reading(&bin);

  std::optional<std::size_t> chosen = choose_space(bin, record.size());
  // An entry larger than any bin's capacity is taken by an empty bin, or no
  // bin could ever hold it and every attempt would leave an empty bin behind.
  if (!chosen && bin_has_no_records(bin)) chosen = end_space(bin);
  if (!chosen) return 0;
  const ClearSpace picked = bin.clear_spaces[*chosen];

  if (!bin_swap_lock(bin)) {
    log_error("BIN_BASE: Failed to get Lock on BIN {%s} 'bin_add'", bin.path.c_str());
    db.write("Failed: Failed to get Lock on BIN {%s} {%s} - continue", bin.path.c_str(), dn.c_str());
    return -1;  // the read lock goes with `reading`
  }
  struct SwapRelease {
    Bin& bin;
    ~SwapRelease() { bin_swap_unlock(bin); }
  } swapping{bin};

  if (*chosen >= bin.clear_spaces.size() || bin.clear_spaces[*chosen].position != picked.position ||
      bin.clear_spaces[*chosen].size != picked.size || bin.clear_spaces[*chosen].end != picked.end) {
    log_info("BIN: bin_add - Expect another process added entry. - retry");
    db.write("Failed: Expect another process added entry. - retry {%s}", dn.c_str());
    return -1;
  }

  ImageUndo undo(bin);
  std::vector<Patch> patches;
  const std::size_t length = record.size();
  const std::size_t at = picked.position;
  if (picked.end) {
    // The image grows and may move: no cache may keep a pointer into it.
    speed_forget_bin(bin, foundation::current_thread_identity());
    undo.save(bin, at, fmt::kLengthSize);
    try {
      bin.image.resize(at + length + fmt::kLengthSize);
    } catch (const std::bad_alloc&) {
      log_error("BIN_BASE: Memory Reallocation error in 'bin_add'");
      db.write("Failed: Memory reallocation error {%s} - Continueing", dn.c_str());
      undo.restore(bin);
      return 0;
    }
    bin.image.replace(at, length, record);
    fmt::write_u32(bin.image.data() + at + length, 0);
    bin.size = at + length + fmt::kLengthSize;
    ClearSpace& end = bin.clear_spaces[*chosen];
    end.position = at + length;
    end.size -= static_cast<std::int64_t>(length);
    patches = {{at + fmt::kLengthSize, length}, {at, fmt::kLengthSize}};
  } else {
    const std::int64_t rest = picked.size - static_cast<std::int64_t>(length);
    undo.save(bin, at, length + fmt::kClearedHeaderSize);
    bin.image.replace(at, length, record);
    if (rest == 0) {
      bin.clear_spaces.erase(bin.clear_spaces.begin() + static_cast<std::ptrdiff_t>(*chosen));
    } else {
      write_cleared_header(bin, at + length, rest);
      ClearSpace& space = bin.clear_spaces[*chosen];
      space.position = at + length;
      space.size = rest;
      patches.push_back({at + length, fmt::kClearedHeaderSize});
    }
    // The record's id byte last: until then the space still reads as cleared.
    patches.push_back({at + fmt::kClearedHeaderSize, length - fmt::kClearedHeaderSize});
    patches.push_back({at, fmt::kLengthSize});
    patches.push_back({at + fmt::kLengthSize, fmt::kIdLengthSize});
  }
  widen_dn_range(bin, dn);
  bin.sorted = false;
  ++bin.change_count;
  note_free_space(bin);

  if (!persist(bin, options, patches)) {
    db.write("Failed: Failed to write BIN {%s} {%s}", bin.path.c_str(), dn.c_str());
    undo.restore(bin);
    repair_after_failed_persist(bin, options);
    return 0;
  }

  // Under a write batch the bin is checked once, when it is written.
  if (verify && deferred.depth == 0) {
    db.write("Verifing Bin: %s {%d}", bin.path.c_str(), as_int(bin.size));
    if (!verify_change(bin, options, at)) {
      db.write("*** Bin Failed Check - Shutting Down *** ");
      if (options.request_shutdown) options.request_shutdown();
      return 0;
    }
    db.write("Record Passed Check");
  }
  return 1;
}

int bin_remove(Bin& bin, std::size_t offset, const BinOptions& options) {
  auto record = parse_record(bin.view(), bin.size, offset);
  if (!record || record->cleared) return 0;
  std::string dn(record->dn);
  foundation::NamedLog& db = database_log();
  database_log_separator();
  db.write("Removing Record: %s", dn.c_str());
  const std::size_t extent = fmt::kLengthSize + record->length;

  const std::size_t record_end = offset + extent;
  std::optional<std::size_t> left;
  std::optional<std::size_t> right;
  for (std::size_t i = 0; i < bin.clear_spaces.size(); ++i) {
    const ClearSpace& space = bin.clear_spaces[i];
    if (space.end) continue;
    if (space.position + static_cast<std::size_t>(space.size) == offset) left = i;
    if (space.position == record_end) right = i;
  }

  if (!bin_swap_lock(bin)) return -1;
  struct SwapRelease {
    Bin& bin;
    ~SwapRelease() { bin_swap_unlock(bin); }
  } swapping{bin};

  ImageUndo undo(bin);
  undo.save(bin, offset, fmt::kClearedHeaderSize);
  std::size_t header = offset;
  std::int64_t merged = 0;
  if (left && right) {
    ClearSpace& l = bin.clear_spaces[*left];
    l.size += static_cast<std::int64_t>(extent) + bin.clear_spaces[*right].size;
    l.end = bin.clear_spaces[*right].end;
    header = l.position;
    merged = l.size;
    bin.clear_spaces.erase(bin.clear_spaces.begin() + static_cast<std::ptrdiff_t>(*right));
  } else if (left) {
    ClearSpace& l = bin.clear_spaces[*left];
    l.size += static_cast<std::int64_t>(extent);
    header = l.position;
    merged = l.size;
  } else if (right) {
    ClearSpace& r = bin.clear_spaces[*right];
    r.position = offset;
    r.size += static_cast<std::int64_t>(extent);
    merged = r.size;
  } else {
    bin.clear_spaces.push_back({offset, static_cast<std::int64_t>(extent), false});
    merged = static_cast<std::int64_t>(extent);
  }
  if (header != offset) undo.save(bin, header, fmt::kClearedHeaderSize);
  // The record's own id byte first: from then on it reads as cleared, and the
  // merged length that follows only joins neighbouring free space.
  bin.image[offset + fmt::kLengthSize] = '\0';
  write_cleared_header(bin, header, merged);
  ++bin.change_count;
  note_free_space(bin);
  std::vector<Patch> patches = {{offset + fmt::kLengthSize, fmt::kIdLengthSize}, {header, fmt::kClearedHeaderSize}};

  // A removed record's value files go as soon as it is removed: the bin
  // that no longer names them must be on disk first, batch or not.
  bool names_files = false;
  for (const auto& attribute : record->attributes)
    for (const auto& value : attribute.values) names_files = names_files || value.in_file;
  const bool deferring = deferred.depth > 0 && !names_files;
  if (!persist(bin, options, patches, Fallback::PatchWhenFull, !names_files)) {
    db.write("Failed: Failed to write BIN {%s} {%s}", bin.path.c_str(), dn.c_str());
    undo.restore(bin);
    repair_after_failed_persist(bin, options);
    return 0;
  }
  if (options.mode != StoreMode::NoDisk) remove_record_value_files(*record, options.bins_root);

  // Under a write batch the bin is checked once, when it is written.
  if (verification_on(options) && !deferring) {
    db.write("Verifing Bin: %s {%d}", bin.path.c_str(), as_int(bin.size));
    if (!verify_change(bin, options, std::nullopt)) {
      db.write("*** Bin Failed Check - Shutting Down *** ");
      if (options.request_shutdown) options.request_shutdown();
      return 0;
    }
    db.write("Record Passed Check");
  }
  return 1;
}

}  // namespace kestrune::store
