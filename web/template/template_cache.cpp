// Template cache: a map under one mutex; reading and parsing happen outside
// it, so a slow disk never holds up pages already cached.
#include "web/template/template_cache.h"

#include <atomic>
#include <map>
#include <mutex>

#include "foundation/file_utils.h"
#include "platform/file_status.h"
#include "web/template/template_parser.h"

namespace kestrune::web {

namespace {

// More distinct templates than this means names are being made up; start over
// rather than grow without bound.
constexpr std::size_t kCacheLimit = 1024;

struct CachedTemplate {
  platform::FileStamp stamp;
  std::shared_ptr<const TemplateBody> body;
};

struct Cache {
  std::mutex mutex;
  std::map<std::string, CachedTemplate> entries;
};

Cache& cache() {
  static Cache instance;
  return instance;
}

std::atomic<std::size_t> loads{0};

std::string cache_key(const std::string& path, BlockTable blocks) {
  return path + '\0' + std::to_string(reinterpret_cast<std::uintptr_t>(blocks.data())) + ':' +
         std::to_string(blocks.size());
}

}  // namespace

std::shared_ptr<const TemplateBody> load_template(const std::string& path, BlockTable blocks) {
  const platform::FileStamp stamp = platform::file_stamp(path);
  if (!stamp.exists) return nullptr;
  const std::string key = cache_key(path, blocks);
  {
    std::lock_guard<std::mutex> lock(cache().mutex);
    auto found = cache().entries.find(key);
    if (found != cache().entries.end() && found->second.stamp == stamp) return found->second.body;
  }
  std::string text;
  if (!foundation::read_file(path, text)) return nullptr;
  std::erase(text, '\r');
  auto body = parse_template(text, blocks);
  loads.fetch_add(1);
  // A file changed while it was read keeps no entry: the stamp taken before
  // the read would not describe what was parsed.
  if (platform::file_stamp(path) == stamp) {
    std::lock_guard<std::mutex> lock(cache().mutex);
    if (cache().entries.size() >= kCacheLimit) cache().entries.clear();
    cache().entries[key] = CachedTemplate{stamp, body};
  }
  return body;
}

std::size_t template_cache_loads() { return loads.load(); }

void template_cache_clear() {
  std::lock_guard<std::mutex> lock(cache().mutex);
  cache().entries.clear();
}

}  // namespace kestrune::web
