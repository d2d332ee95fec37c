// Bin figures for the dumps and status pages; see bin_status.h.
#include "store/bin_status.h"

#include <mutex>

#include "foundation/thread_identity.h"
#include "schema/schema.h"
#include "store/bin.h"
#include "store/bin_lock.h"
#include "store/bin_record.h"
#include "store/data_access.h"

namespace kestrune::store {
namespace {

// Collects display figures for bins in two stages. The lock columns and size are copied under the
// bin's lock guard; the record figures follow only if the bin is loaded and its read lock is
// gained. bin_statuses repeats this bin by bin, so its rows do not show the store at one single
// moment.
std::string relative_path(const std::string& path, const std::string& bins_directory) {
  const std::string prefix = bins_directory + "/";
  // The slash in the prefix matters: with /d/bins, /d/bins/a3/x.bin becomes a3/x.bin while
  // /d/bins2/x.bin stays whole.
  if (path.compare(0, prefix.size(), prefix) == 0) return path.substr(prefix.size());
  return path;
}

}  // namespace

BinStatus bin_status(Bin& bin, int capacity_k, const std::string& bins_directory) {
  BinStatus status;
  status.path = relative_path(bin.path, bins_directory);
  status.use_count = bin.use_count.load();
  {
    std::lock_guard<std::mutex> hold(bin.lock.guard);
    // Copied before this call takes its own read lock, so it does not count itself.
    status.readers = bin.lock.readers;
    if (bin.lock.state != BinLockState::Free) status.holder = foundation::identity_text(bin.lock.holder);
    // Bins are loaded under this guard and never unloaded while serving.
    status.loaded = bin.loaded;
    status.size = bin.size;
  }
  if (!status.loaded) return status;
  if (!bin_read_lock(bin, capacity_k)) {
    status.busy = true;
    return status;
  }
  BinReadGuard reading(&bin);
  // Read again because a writer may have changed the bin between the two locks, and the scan below
  // needs the size that fits the image.
  status.size = bin.size;
  for (const ClearSpace& space : bin.clear_spaces) status.clear_size += space.size;
  status.clear_blocks = bin.clear_spaces.size();
  status.records = scan_image(bin.view(), bin.size, false).used_records;
  status.lowest_dn = bin.lowest_dn;
  status.highest_dn = bin.highest_dn;
  status.sorted = bin.sorted;
  return status;
}

std::vector<BinStatus> bin_statuses(DataAccess& access) {
  std::vector<BinStatus> out;
  if (!access.ready()) return out;
  const std::vector<Bin*> bins = access.bins();
  out.reserve(bins.size());
  for (Bin* bin : bins) out.push_back(bin_status(*bin, access.settings().bin_ksize, access.bins_directory()));
  return out;
}

// The names are string literals: valid for the whole run, not to be freed.
const char* field_type_name(int type) {
  switch (type) {
    case schema::kTypeBinary: return "Binary";
    case schema::kTypeString: return "String";
    case schema::kTypeBitString: return "Bit String";
    case schema::kTypeOidString: return "IOD String";
    case schema::kTypeDn: return "DN";
    case schema::kTypeInteger: return "Integer";
    case schema::kTypeBool: return "Bool";
    case schema::kTypeTime: return "Time";
    default: return "Unknown";
  }
}

}  // namespace kestrune::store
