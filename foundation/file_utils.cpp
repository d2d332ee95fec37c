// Path and file operations and the durable rewrite. Directory work uses
// std::filesystem with error codes (never exceptions); the fsync and
// exclusive-create calls come from platform/files.
#include "foundation/file_utils.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#include "foundation/log.h"
#include "foundation/strings.h"
#include "platform/files.h"

namespace kestrune::foundation {
namespace fs = std::filesystem;

namespace {
// Read before each debug message of directory creation, removal and listing, possibly while
// another thread switches it, hence atomic. It only gates messages and never changes what a file
// operation does.
std::atomic<bool> g_verbose{false};

bool is_separator(char c) { return c == '/'; }
}  // namespace

// ---- Paths -----------------------------------------------------------------

std::string path_join(std::string_view directory, std::string_view name) {
  const std::string cleaned = clean_text(name);
  if (directory.empty()) return cleaned;
  // The directory is not empty past the early return, so back() is defined here and in the tests
  // below.
  std::string out(directory);
  if (cleaned.empty()) {
    if (!is_separator(out.back())) out += '/';
    return out;
  }
  // A view into `cleaned`, which lives until the function returns. Dropping leading separators
  // with remove_prefix therefore copies nothing.
  std::string_view tail(cleaned);
  // Exactly one separator between the parts, whichever side brought it.
  while (out.size() > 1 && is_separator(out.back()) && is_separator(out[out.size() - 2]))
    out.pop_back();
  // Three cases, one result: "a/" with "/b" drops the name's slash, "a" with "//b" keeps one of
  // the name's slashes, and "a" with "b" adds one. Each gives "a/b".
  if (is_separator(out.back())) {
    while (!tail.empty() && is_separator(tail.front())) tail.remove_prefix(1);
  } else if (!tail.empty() && is_separator(tail.front())) {
    while (tail.size() > 1 && is_separator(tail[1])) tail.remove_prefix(1);
  } else {
    out += '/';
  }
  out.append(tail);
  return out;
}

bool safe_path_join(std::string_view directory, std::string_view name, std::string& out) {
  // Cleared before any check, so every refusal leaves it empty. For the same reason neither view
  // may point into `out` itself.
  out.clear();
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  for (char c : name) {
    // Plain char may be signed, and then the bytes of a UTF-8 letter would be negative, fall below
    // 32 and be refused as control characters.
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 32 || u == 127) return false;
  }
  // A drive-letter form is harmless here, but refusing it keeps names that
  // the Windows servers we exchange backups with would read as absolute.
  if (name.size() >= 2 && name[1] == ':') return false;
  out = path_join(directory, name);
  return true;
}

// The dot must lie in the final component: "conf.d/server" has its dot at 4 and its slash at 6, so
// the answer is npos. A leading dot does count here, so ".profile" gives 0; path_without_extension
// handles that case itself.
std::size_t path_extension_position(std::string_view name) {
  std::size_t slash = name.find_last_of('/');
  std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return std::string_view::npos;
  if (slash != std::string_view::npos && dot < slash) return std::string_view::npos;
  return dot;
}

std::string path_without_extension(std::string_view name) {
  std::size_t dot = path_extension_position(name);
  if (dot == std::string_view::npos) return std::string(name);
  if (dot + 1 == name.size()) return std::string(name);  // ends in "." or ".."
  std::size_t slash = name.find_last_of('/');
  // Index at which the final component starts. For "etc/.profile" both this and the dot are 4, so
  // the name is kept whole instead of being cut to "etc/".
  std::size_t component = slash == std::string_view::npos ? 0 : slash + 1;
  if (dot == component) return std::string(name);  // only dot is the first character
  return std::string(name.substr(0, dot));
}

// Unlike path_without_extension this makes no exception for a leading dot: ".profile" yields
// "profile". A name that ends in its dot yields "".
std::string path_extension(std::string_view name) {
  std::size_t dot = path_extension_position(name);
  if (dot == std::string_view::npos) return {};
  return std::string(name.substr(dot + 1));
}

// A path that ends in "/" has an empty base name, so strip the separator first when the name of a
// directory is wanted.
std::string path_base_name(std::string_view path, bool without_extension) {
  std::size_t slash = path.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return without_extension ? path_without_extension(base) : std::string(base);
}

std::string path_directory(std::string_view path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return {};
  return std::string(path.substr(0, slash + 1));
}

// "/a/b/c.txt" is reduced to "/a/b", which then gives "b" with `name_only` and "/a/" without it.
// For "/c.txt" the directory is the root, which has nothing above it and is returned as it is.
std::string path_containing_directory(std::string_view path, bool name_only) {
  std::string own = path_strip_trailing_separator(path_directory(path));
  if (name_only) return path_base_name(own);
  if (own == "/") return own;
  return path_directory(own);
}

// "a//" becomes "a" and "///" becomes "/". The loops that climb to parent directories compare
// against "/" to know when to stop, so the root must not shrink to an empty string.
std::string path_strip_trailing_separator(std::string_view path) {
  std::string out(path);
  while (out.size() > 1 && is_separator(out.back())) out.pop_back();
  return out;
}

// ---- Files and directories -------------------------------------------------

void set_verbose_file_messages(bool on) { g_verbose.store(on); }
bool verbose_file_messages() { return g_verbose.load(); }

namespace {
int make_one_directory(const std::string& path) {
  std::error_code ec;
  // Follows symbolic links, so a link to a directory counts as a directory that is already there.
  // The create call below sets `ec` anew, so the failure message carries the creation error and
  // not the one from this test.
  if (fs::is_directory(path, ec)) {
    if (verbose_file_messages()) log_debug("Directory '%s' already exists.", path.c_str());
    return -1;
  }
  if (fs::create_directory(path, ec)) {
    if (verbose_file_messages()) log_debug("Created '%s' Directory", path.c_str());
    return 1;
  }
  if (verbose_file_messages())
    log_debug("Failed to create '%s' Directory {%d=%s}", path.c_str(), ec.value(),
              ec.message().c_str());
  return 0;
}
}  // namespace

int create_directory(std::string_view path, bool with_parents) {
  // Whatever follows the last "/" is taken as a file name and dropped: "a/b/log" creates "a/b". A
  // bare "log" leaves nothing to create and returns -1.
  std::string target = path_strip_trailing_separator(path_directory(path));
  if (target.empty() || target == "/") return -1;
  if (!with_parents) return make_one_directory(target);
  // Every level after the root "/" in turn; the result is that of the last.
  int result = -1;
  // Starting behind the leading "/" avoids an empty first level. "/a/b" then produces the levels
  // "/a" and "/a/b", each a prefix of the target and not a lone component.
  std::size_t from = target[0] == '/' ? 1 : 0;
  while (true) {
    std::size_t slash = target.find('/', from);
    std::string level = target.substr(0, slash);
    if (!level.empty()) {
      result = make_one_directory(level);
      // Deeper levels cannot be created without this one, so the first failure ends the walk.
      // Levels created before it stay in place.
      if (result == 0) return 0;
    }
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  return result;
}

namespace {
// Removes what the flags ask for and counts the files of every level it enters. Failed removals
// are only logged: the count says what was found, not what was deleted.
int remove_tree(const std::string& directory, int flags) {
  int found = 0;
  std::error_code ec;
  // The names are collected before anything is removed, because it is unspecified whether a
  // running directory iterator notices deletions. The iterator is also closed before the recursion
  // starts, so deep trees do not hold one open handle per level.
  std::vector<fs::path> children;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec))
    children.push_back(it->path());
  std::sort(children.begin(), children.end());
  for (const fs::path& child : children) {
    std::error_code sec;
    // Looks at the entry itself and not at what a link points to. A link to a directory therefore
    // takes the file branch, where only the link is removed.
    fs::file_status st = fs::symlink_status(child, sec);
    if (fs::is_directory(st)) {
      // Subdirectories get kRemoveSelf even when the caller keeps the top directory, so
      // kRemoveRecurse with kRemoveFiles empties a directory completely but leaves it standing.
      if (flags & kRemoveRecurse) found += remove_tree(child.string(), flags | kRemoveSelf);
      continue;
    }
    ++found;
    if (flags & kRemoveFiles) {
      std::error_code rec;
      if (!fs::remove(child, rec) && verbose_file_messages())
        log_debug("Failed to remove '%.100s' %s.", child.c_str(), rec.message().c_str());
    }
  }
  if (flags & kRemoveSelf) {
    std::error_code rec;
    // fs::remove deletes a directory only when it is empty. Without kRemoveFiles, a directory that
    // still holds files survives this call.
    if (fs::remove(directory, rec) && !rec) {
      if (verbose_file_messages()) log_debug("Directory '%.100s' deleted.", directory.c_str());
    } else if (verbose_file_messages()) {
      log_debug("Directory '%.100s' %.100s.", directory.c_str(), rec.message().c_str());
    }
  }
  return found;
}
}  // namespace

int remove_directory(std::string_view directory, int flags) {
  // The trailing "/" has to go before the link test below: with it the system would resolve a link
  // to its directory, and a link given as the starting point would no longer be refused.
  std::string dir = path_strip_trailing_separator(directory);
  if (dir.empty()) return 0;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return 0;
  int found = remove_tree(dir, flags);
  if ((flags & kRemoveSelf) && (flags & kRemoveParents)) {
    std::string parent = path_strip_trailing_separator(path_directory(dir));
    // For "a/b/c" this tries "a/b" and then "a", and ends when the relative path runs out, at the
    // root, or at the first parent that is not empty. If the directory itself could not be
    // removed, its parent is not empty and the first attempt already ends the loop.
    while (!parent.empty() && parent != "/") {
      std::error_code rec;
      if (!fs::remove(parent, rec) || rec) break;
      if (verbose_file_messages()) log_debug("Directory '%.100s' deleted.", parent.c_str());
      parent = path_strip_trailing_separator(path_directory(parent));
    }
  }
  return found;
}

std::vector<std::string> list_directory(std::string_view directory, std::string_view pattern,
                                        int what, bool recursive) {
  std::vector<std::string> out;
  const std::string match = path_base_name(pattern);
  // Queue of directories still to read. Taking from the front and adding at the back lists all
  // entries of one level before those of the next.
  std::deque<std::string> pending{path_strip_trailing_separator(directory)};
  int visited = 0;
  while (!pending.empty()) {
    std::string dir = pending.front();
    pending.pop_front();
    struct Item {
      std::string name;
      bool directory;
    };
    std::vector<Item> items;
    std::error_code ec;
    // An empty directory name reads "." but stays empty for path_join, so the entries come out
    // without a "./" prefix. A directory that cannot be opened adds nothing, and the listing goes
    // on with the next one.
    for (fs::directory_iterator it(dir.empty() ? "." : dir, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name == "." || name == "..") continue;
      std::error_code sec;
      // A symbolic link to a directory is listed as a file and never
      // entered, so a recursive listing cannot loop or leave the tree.
      bool is_dir = it->is_directory(sec) && !it->is_symlink(sec);
      items.push_back({name, is_dir});
    }
    std::sort(items.begin(), items.end(),
              [](const Item& a, const Item& b) { return a.name < b.name; });
    for (const Item& item : items) {
      std::string full = path_join(dir, item.name);
      // Queued before the pattern is applied: a search for "*.txt" must also enter directories
      // whose own names do not match.
      if (item.directory && recursive) {
        pending.push_back(full);
        if (++visited % 50 == 0 && verbose_file_messages())
          log_debug(" DIRECTORY: Located %d files/directories", static_cast<int>(out.size()));
      }
      if (!wildcard_match_ignore_case(item.name, match.empty() ? "*" : match)) continue;
      if (item.directory ? !(what & kListDirectories) : !(what & kListFiles)) continue;
      std::string entry = (what & kListNamesOnly) ? item.name : full;
      if (item.directory) entry += '/';
      out.push_back(std::move(entry));
    }
  }
  return out;
}

std::vector<std::string> list_directories(std::string_view directory) {
  return list_directory(directory, "*", kListDirectories, false);
}

std::vector<std::string> list_files(std::string_view directory, std::string_view pattern) {
  return list_directory(directory, pattern, kListFiles, false);
}

std::int64_t copy_file(std::string_view source, std::string_view target) {
  const std::string src(source);
  const std::string dst(target);
  std::ifstream in(src, std::ios::binary);
  // Opening a directory as a stream can succeed on Linux and only the read fails, so it is ruled
  // out explicitly.
  if (!in || is_directory(src)) {
    log_debug("COPY: Source File Missing: %s", src.c_str());
    return 0;
  }
  // Each return below that comes before a commit leaves the clean-up to this object's destructor,
  // which closes and removes the ".tmp".
  SafeFile out;
  if (!out.open(dst)) {
    log_debug("COPY: Target File Failed to create: %s", dst.c_str());
    return 0;
  }
  std::int64_t copied = 0;
  char buffer[1023];
  while (in) {
    in.read(buffer, sizeof buffer);
    // A short last read sets the stream's fail state but still delivers bytes, so the count
    // decides and not the state. A source of 2500 bytes arrives as 1023, 1023 and 454.
    std::streamsize n = in.gcount();
    if (n <= 0) break;
    if (!out.write(buffer, static_cast<std::size_t>(n))) {
      log_debug("COPY: Target File Failed to create: %s", dst.c_str());
      return 0;
    }
    copied += n;
  }
  // The end of the file also ends the loop, so bad() is what tells a read error apart. After one
  // the copy would be cut short and must not replace the target.
  if (in.bad() || !out.commit()) {
    log_debug("COPY: Target File Failed to create: %s", dst.c_str());
    return 0;
  }
  // An empty source still replaces the target with an empty file, although the result 0 looks like
  // a failure. This message tells the two apart in the log.
  if (copied == 0) log_debug("COPY: Source File size = 0 {%s}", src.c_str());
  return copied;
}

int create_unique_file(std::string_view path_template, std::string& path) {
  path.clear();
  constexpr std::string_view kX = "XXXXXX";
  if (path_template.size() < kX.size() || path_template.substr(path_template.size() - 6) != kX)
    return -1;
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread needs no lock. Equal names from two threads or processes do no harm,
  // because the exclusive create below lets only one of them succeed.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  // Indexes the 26 letters and 10 digits, 0 to 35. The array also holds a terminating NUL at 36,
  // which must stay out of range.
  std::uniform_int_distribution<int> pick(0, 35);
  std::string candidate(path_template);
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (std::size_t i = candidate.size() - 6; i < candidate.size(); ++i)
      candidate[i] = kAlphabet[pick(generator)];
    int fd = platform::open_exclusive(candidate);
    if (fd >= 0) {
      path = candidate;
      return fd;
    }
    // Only a name that is already taken is worth another try; a missing folder or denied
    // permission would fail for every name. errno has to be read before another call can change
    // it.
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// The empty file stays on disk after the descriptor is closed, since its existence is what
// reserves the name. The caller must remove it if it is not used.
std::string unique_name(std::string_view path_template) {
  std::string path;
  int fd = create_unique_file(path_template, path);
  if (fd < 0) return {};
  platform::close_descriptor(fd);
  return path;
}

// Directories count as well. Links are followed, so a link whose target is gone reports false, as
// does a path that cannot be examined.
bool file_exists(std::string_view path) {
  std::error_code ec;
  return fs::exists(fs::path(path), ec);
}

bool is_directory(std::string_view path) {
  std::error_code ec;
  return fs::is_directory(fs::path(path), ec);
}

std::int64_t open_file_size(std::FILE* file) {
  if (file == nullptr) return 0;
  // The position is remembered and restored, so the caller can go on reading or writing where it
  // was. A stream that cannot seek, such as a pipe, fails here and yields 0.
  long here = std::ftell(file);
  if (here < 0 || std::fseek(file, 0, SEEK_END) != 0) return 0;
  long size = std::ftell(file);
  std::fseek(file, here, SEEK_SET);
  return size < 0 ? 0 : size;
}

std::int64_t file_size(std::string_view path) {
  std::error_code ec;
  fs::path p(path);
  // Tested first because the size query is not meaningful for a directory. The result 0 covers an
  // empty file as well as one that cannot be examined.
  if (fs::is_directory(p, ec)) return -1;
  auto size = fs::file_size(p, ec);
  if (ec) return 0;
  return static_cast<std::int64_t>(size);
}

bool rename_file(std::string_view from, std::string_view to) {
  std::error_code ec;
  fs::rename(fs::path(from), fs::path(to), ec);
  return !ec;
}

// False also when there was nothing to remove. An empty directory is removed too, and a symbolic
// link is removed without touching its target.
bool remove_file(std::string_view path) {
  std::error_code ec;
  return fs::remove(fs::path(path), ec) && !ec;
}

bool read_file(std::string_view path, std::string& contents) {
  contents.clear();
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in || is_directory(path)) return false;
  // Read into a local string first, so a read error half way leaves `contents` empty and never
  // partly filled.
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  contents = std::move(data);
  return true;
}

// ---- Durable rewrites ------------------------------------------------------

SafeFile::~SafeFile() { abandon(); }

// Takes errno before formatting, which may change it. The descriptor stays open: the caller or a
// later abandon() closes it. The constant false lets callers write "return fail(...)".
bool SafeFile::fail(const char* what) {
  int saved = errno;
  error_number_ = saved;
  error_ = string_format("%s '%s': %s", what, temp_path_.c_str(),
                         platform::error_text(saved).c_str());
  failed_ = true;
  return false;
}

bool SafeFile::open(std::string_view target, std::optional<unsigned> forced_mode) {
  // Must run before temp_path_ is overwritten, because abandon() removes the file that it names.
  // Opening the same object again thus drops an unfinished earlier rewrite.
  abandon();
  failed_ = false;
  error_.clear();
  error_number_ = 0;
  target_ = std::string(target);
  // The temporary file sits beside the target because rename() works only within one file system.
  temp_path_ = target_ + ".tmp";
  if (target_.empty()) {
    error_ = "No file name given";
    failed_ = true;
    return false;
  }
  const unsigned mode = forced_mode ? *forced_mode : platform::file_mode_or(target_, 0600);
  fd_ = platform::open_for_rewrite(temp_path_, mode);
  if (fd_ < 0) return fail("Cannot create");
  return true;
}

bool SafeFile::write(std::string_view data) { return write(data.data(), data.size()); }

bool SafeFile::write(const void* data, std::size_t size) {
  // A failed write is remembered, so later pieces are refused and commit() cannot install a file
  // with a gap in it.
  if (fd_ < 0 || failed_) return false;
  if (!platform::write_all(fd_, data, size)) return fail("Cannot write");
  return true;
}

bool SafeFile::commit() {
  if (fd_ < 0 || failed_) {
    // Keeps the message of an earlier failed open or write; the generic text is used only when no
    // reason was recorded, as in a second commit() after a successful one.
    if (error_.empty()) error_ = "File not open";
    abandon();
    return false;
  }
  // The contents have to be on disk before the rename. Otherwise a crash could leave the new name
  // pointing at data that was never written.
  if (!platform::sync_descriptor(fd_)) {
    fail("Cannot sync");
    abandon();
    return false;
  }
  int fd = fd_;
  // Given up before the close, whatever its outcome, so that the destructor cannot close the same
  // number again after another file has received it. From here on abandon() does nothing, which is
  // why the failure paths below remove the ".tmp" themselves.
  fd_ = -1;
  if (!platform::close_descriptor(fd)) {
    fail("Cannot close");
    remove_file(temp_path_);
    return false;
  }
  if (::rename(temp_path_.c_str(), target_.c_str()) != 0) {
    int saved = errno;
    error_ = string_format("Cannot rename '%s' to '%s': %s", temp_path_.c_str(), target_.c_str(),
                           platform::error_text(saved).c_str());
    remove_file(temp_path_);
    return false;
  }
  // The rename is a change to the folder, and syncing the file does not cover it. A target without
  // "/" lies in the current directory, hence "." for an empty folder.
  std::string folder = path_directory(target_);
  if (!platform::sync_directory(folder.empty() ? "." : folder)) {
    // The new contents are in place; only their survival of a power cut is
    // in doubt. Report it so the caller can log it, but the rename stands.
    int saved = errno;
    error_ = string_format("Cannot sync folder of '%s': %s", target_.c_str(),
                           platform::error_text(saved).c_str());
    return false;
  }
  temp_path_.clear();
  return true;
}

void SafeFile::abandon() {
  // The open descriptor marks the ".tmp" as this object's own. Repeated calls, and calls after a
  // failed open(), therefore remove nothing.
  if (fd_ >= 0) {
    platform::close_descriptor(fd_);
    fd_ = -1;
    remove_file(temp_path_);
  }
}

bool safe_write_file(std::string_view target, std::string_view contents, std::string* error) {
  SafeFile file;
  // Stops at the first step that fails, and error() still holds that step's reason. On success
  // `*error` is left as the caller had it.
  bool ok = file.open(target) && file.write(contents) && file.commit();
  if (!ok && error != nullptr) *error = file.error();
  return ok;
}

bool safe_write_file_with_mode(std::string_view target, std::string_view contents, unsigned mode,
                               std::string* error) {
  SafeFile file;
  bool ok = file.open(target, mode) && file.write(contents) && file.commit();
  if (!ok && error != nullptr) *error = file.error();
  return ok;
}

}  // namespace kestrune::foundation
