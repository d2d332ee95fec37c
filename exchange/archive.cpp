// Archive packing and unpacking; see archive.h for the one idea.
#include "exchange/archive.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "exchange/archive_coder.h"
#include "exchange/archive_format.h"
#include "foundation/file_utils.h"
#include "foundation/strings.h"
#include "foundation/text_format.h"
#include "platform/files.h"

namespace kestrune::exchange {
namespace fs = std::filesystem;
namespace {

// Turns files and folders into one stream of length-prefixed, encoded records behind a magic, and
// back. Packing writes a header record for each file, followed by its data blocks, and brackets a
// folder's contents between a directory header and an end record. Unpacking reads the same stream
// from a file or from memory and follows the brackets with a stack of open directories. Both sides
// stop at the first failure: a helper fills the caller's message, and the levels above pass the
// failure up. A packed archive takes its final place only at commit.
constexpr std::size_t kWriteBuffer = 1 << 18;
constexpr std::size_t kShownTextLimit = 200;

// Archive texts land in logs and pages: only printable bytes, and not many.
std::string shown(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, kShownTextLimit)) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u >= 0x20 && u < 0x7F ? c : '?');
  }
  return out;
}

// The message with the text shown printable in its one "%s".
std::string formatted(foundation::OneTextFormat format, std::string_view text) {
  return foundation::text_of(format, shown(text));
}

bool has_wildcard(std::string_view text) { return text.find_first_of("*?") != std::string_view::npos; }

// ---- Writing -----------------------------------------------------------------

class ArchiveWriter {
 public:
  // The magic only goes into the buffer; commit writes it even when no record follows, which is
  // how an empty set still gives a valid archive.
  bool open(std::string_view path) {
    if (!file_.open(path)) return false;
    buffer_.assign(reinterpret_cast<const char*>(kArchiveMagic), sizeof kArchiveMagic);
    return true;
  }
  bool record(std::string_view block) {
    encode_block(block, encoded_);
    const std::size_t n = encoded_.size();
    // The length is stored low byte first: 300 becomes 0x2C 0x01, which RecordReader::next joins
    // again as 44 + 256.
    buffer_.push_back(static_cast<char>(n & 0xFF));
    buffer_.push_back(static_cast<char>(n >> 8));
    buffer_.append(encoded_);
    // Records gather in memory until 256 KiB are reached, so true means accepted and not yet
    // written. A write failure may show only at a later record or at commit.
    return buffer_.size() < kWriteBuffer || flush();
  }
  // The rest of the buffer must be written before the file is committed; when that write fails,
  // the commit is not tried.
  bool commit() { return flush() && file_.commit(); }
  void abandon() { file_.abandon(); }

 private:
  bool flush() {
    bool ok = file_.write(buffer_);
    buffer_.clear();
    return ok;
  }
  foundation::SafeFile file_;
  std::string buffer_;
  std::string encoded_;
};

// Shared by the whole walk over the patterns. The message is the caller's own string, and files
// counts only those packed to their last block.
struct PackState {
  ArchiveWriter writer;
  std::string& message;
  int files = 0;
};

bool begins_with_magic(std::FILE* file) {
  unsigned char head[sizeof kArchiveMagic];
  const bool magic = std::fread(head, 1, sizeof head, file) == sizeof head &&
                     std::memcmp(head, kArchiveMagic, sizeof head) == 0;
  // Puts the position back to the start, since add_file goes on to read the content through the
  // same handle.
  std::rewind(file);
  return magic;
}

bool fail_pack(PackState& state, foundation::OneTextFormat format, std::string_view text) {
  state.message = formatted(format, text);
  return false;
}

// Exactly the size the header announces goes in: a file that grows meanwhile
// is cut at that size, one that shrinks fails the pack, since its header
// would promise bytes the archive does not hold.
bool add_file(PackState& state, const fs::path& path) {
  const std::string name = path.filename().string();
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return fail_pack(state, "File Failed to open: %s", path.string());
  if (begins_with_magic(file.get())) return fail_pack(state, "File Already Compressed: %s", path.string());
  // The header puts the name between quotes, and the unpacker ends it at the next quote, so a name
  // with a quote inside could not be read back.
  if (name.find('"') != std::string::npos) return fail_pack(state, "Compress Failed: %s", path.string());
  const std::int64_t size = foundation::open_file_size(file.get());
  // A 12-byte file a.txt gives the header character followed by "a.txt"12, quotes included.
  const std::string header = std::string(1, kFileHeader) + "\"" + name + "\"" + std::to_string(size);
  if (!state.writer.record(header)) return fail_pack(state, "Compress Failed: %s", header);
  std::string chunk(kMaxBlockSize, '\0');
  std::int64_t left = size;
  while (left > 0) {
    // The number of blocks is not stored. Both sides count down from the size in the header, so an
    // empty file has a header and no data record.
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, kMaxBlockSize));
    if (std::fread(chunk.data(), 1, want, file.get()) != want ||
        !state.writer.record(std::string_view(chunk.data(), want))) {
      return fail_pack(state, "Compress Failed: in file %s", path.string());
    }
    left -= static_cast<std::int64_t>(want);
  }
  ++state.files;
  return true;
}

// Links are neither packed nor followed: a link inside a packed folder could
// otherwise carry any file of the machine into a backup.
bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

// Expects path to end in "/", as sub-paths are built by appending to it. The root call has depth
// 1, so the deepest folder accepted here is also the deepest that unpack_records will open.
bool add_directory_contents(PackState& state, const fs::path& directory, const std::string& path, int depth) {
  if (depth > kMaxDirectoryDepth) return fail_pack(state, "Compress Failed: %s", directory.string());
  std::vector<fs::path> files;
  std::vector<fs::path> directories;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directory, ec)) {
    if (is_link(entry.path())) continue;
    std::error_code kind;
    if (entry.is_directory(kind)) {
      directories.push_back(entry.path());
    } else if (entry.is_regular_file(kind)) {
      files.push_back(entry.path());
    } else if (kind) {
      // Reached only when the type could not be read. Sockets, pipes and devices give no error and
      // are left out of the archive.
      return fail_pack(state, "File Failed to get stat: %s", entry.path().string());
    }
  }
  // A directory that cannot be opened makes the loop run zero times; without this check it would
  // be packed as an empty one.
  if (ec) return fail_pack(state, "Stat Failed: %s", directory.string());
  // Directory iteration has no defined order, so sorting makes the same tree give the same order
  // of records.
  std::sort(files.begin(), files.end());
  std::sort(directories.begin(), directories.end());
  for (const fs::path& file : files) {
    if (!add_file(state, file)) return false;
  }
  for (const fs::path& sub : directories) {
    // Below "/", folder a gives "/a/", and folder b inside it gives "/a/b/". The unpacker compares
    // this full path with the directory it has open.
    const std::string sub_path = path + sub.filename().string() + "/";
    const std::string header = std::string(1, kDirectoryHeader) + sub_path;
    if (!state.writer.record(header)) return fail_pack(state, "Compress Failed: %s", header);
    if (!add_directory_contents(state, sub, sub_path, depth + 1)) return false;
    if (!state.writer.record(kEndOfDirectory)) return fail_pack(state, "Compress Failed: %s", kEndOfDirectory);
  }
  return true;
}

bool add_pattern(PackState& state, const std::string& pattern) {
  std::vector<fs::path> matches;
  // A plain path must exist, or the pack fails. A wildcard that matches nothing adds nothing and
  // is no error.
  if (!has_wildcard(pattern)) {
    std::error_code ec;
    const fs::path path = foundation::path_strip_trailing_separator(pattern);
    if (!fs::exists(fs::symlink_status(path, ec))) return fail_pack(state, "Stat Failed: %s", pattern);
    matches.push_back(path);
  } else {
    const std::string directory = foundation::path_directory(pattern);
    const std::string name_pattern = foundation::path_base_name(pattern);
    std::error_code ec;
    // A pattern such as "*.txt" has no directory part, so the current directory is searched.
    // Wildcards count only in the last component.
    for (const auto& entry : fs::directory_iterator(directory.empty() ? "." : directory, ec)) {
      if (foundation::wildcard_match_ignore_case(entry.path().filename().string(), name_pattern)) {
        matches.push_back(entry.path());
      }
    }
    std::sort(matches.begin(), matches.end());
  }
  // Top-level paths are the administrator's own settings: a bin folder that
  // is a link to another disk is followed.
  for (const fs::path& match : matches) {
    std::error_code ec;
    const fs::file_status status = fs::status(match, ec);
    if (ec) return fail_pack(state, "Stat Failed: %s", match.string());
    if (fs::is_directory(status)) {
      // The folder's own name is not stored: the contents of /srv/data go in under "/" and later
      // land directly in the target. Several top-level folders therefore merge when unpacked.
      if (!state.writer.record(kRootDirectoryHeader) || !add_directory_contents(state, match, "/", 1) ||
          !state.writer.record(kEndOfDirectory)) {
        // A failure inside the folder has already set a more exact message, which is kept; only a
        // failed root or end record leaves it empty.
        if (state.message.empty()) state.message = formatted("Compress Failed: %s", match.string());
        return false;
      }
    } else if (!add_file(state, match)) {
      return false;
    }
  }
  return true;
}

// ---- Reading -----------------------------------------------------------------

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Bytes read, fewer only at the end.
  virtual std::size_t read(char* into, std::size_t size) = 0;
};

// Borrows the handle without closing it; unpack keeps the file open until the records are read.
class FileSource : public ByteSource {
 public:
  explicit FileSource(std::FILE* file) : file_(file) {}
  std::size_t read(char* into, std::size_t size) override { return std::fread(into, 1, size, file_); }

 private:
  std::FILE* file_;
};

// Holds a view and no copy, so the archive bytes must outlive it. Each read drops what it returned
// from the front, and an empty view returns 0, which the reader takes as the end.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::size_t read(char* into, std::size_t size) override {
    const std::size_t n = std::min(size, bytes_.size());
    std::memcpy(into, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
};

enum class RecordRead { kRecord, kEnd, kBroken };

class RecordReader {
 public:
  explicit RecordReader(ByteSource& source) : source_(source) {}

  // kEnd only at a clean record boundary; a partial length, a length out of
  // range, a short record or a block that fails to decode is kBroken.
  RecordRead next(std::string& block, std::size_t max_output) {
    unsigned char length[kRecordLengthBytes];
    const std::size_t got = source_.read(reinterpret_cast<char*>(length), sizeof length);
    // No bytes at all is the end of the input. Whether it may end there is for the caller to
    // judge: unpack_records accepts it with no directory open, unpack_file does not while data is
    // due.
    if (got == 0) return RecordRead::kEnd;
    if (got != sizeof length) return broken("truncated record length");
    const std::size_t n = length[0] | (static_cast<std::size_t>(length[1]) << 8);
    // Checked before the buffer is resized, so a wrong length cannot ask for more than
    // kMaxRecordLength bytes.
    if (n == 0 || n > kMaxRecordLength) return broken("record length out of range");
    encoded_.resize(n);
    if (source_.read(encoded_.data(), n) != n) return broken("truncated record");
    if (!decode_block(encoded_, block, max_output, error_)) return RecordRead::kBroken;
    return RecordRead::kRecord;
  }
  const std::string& error() const { return error_; }

 private:
  RecordRead broken(const char* why) {
    error_ = why;
    return RecordRead::kBroken;
  }
  ByteSource& source_;
  std::string encoded_;
  std::string error_;
};

// Header and data records come from the same reader, so unpack_file must take exactly the blocks
// of its file for unpack_records to find the next header.
struct UnpackState {
  RecordReader& reader;
  std::string archive_name;
  std::string& message;
  int files = 0;
};

int fail_unpack(UnpackState& state, foundation::OneTextFormat format, std::string_view text) {
  state.message = formatted(format, text);
  return -1;
}

// A name the archive gives must stay one plain component of the folder it
// lands in.
bool acceptable_name(std::string_view name) {
  // Only the yes or no of the join is wanted; "d" is a placeholder folder and the joined path is
  // dropped.
  std::string joined;
  return name.find(':') == std::string_view::npos && foundation::safe_path_join("d", name, joined);
}

// Directory path "/a/b/": every component acceptable; its parent must be the
// directory now open (or, at the top, it must be the root "/").
bool acceptable_directory(std::string_view path, std::string_view open_path) {
  if (path.size() < 1 || path.front() != '/' || path.back() != '/') return false;
  // The root may open only when nothing else is open. It can come again after its end record, once
  // for each packed top-level folder.
  if (path == "/") return open_path.empty();
  const std::string_view inner = path.substr(1, path.size() - 2);
  std::size_t from = 0;
  // With <= an empty last component is checked too: "/a//" has the inner part "a/", which gives
  // "a" and then "".
  while (from <= inner.size()) {
    std::size_t slash = inner.find('/', from);
    if (slash == std::string_view::npos) slash = inner.size();
    if (!acceptable_name(inner.substr(from, slash - from))) return false;
    from = slash + 1;
  }
  // For "/a/b/" the search starts before the final slash and stops at index 2, so the parent is
  // "/a/" and must equal the open path.
  const std::size_t parent_end = path.find_last_of('/', path.size() - 2);
  return !open_path.empty() && path.substr(0, parent_end + 1) == open_path;
}

bool parse_size(std::string_view text, std::int64_t& size) {
  // Fifteen digits stay far below the 64-bit limit, so the sum below cannot overflow. Signs and
  // spaces fail the digit test.
  if (text.empty() || text.size() > 15) return false;
  size = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    size = size * 10 + (c - '0');
  }
  return true;
}

int unpack_file(UnpackState& state, const std::string& header, const std::string& directory) {
  const std::string_view text = std::string_view(header).substr(1);
  if (text.empty() || text.front() != '"') return fail_unpack(state, "Invalid Data Field: %s", header);
  // In "a.txt"12 the closing quote is at index 6, so the name has 5 characters and the size starts
  // at index 7.
  const std::size_t close = text.find('"', 1);
  if (close == std::string_view::npos || close - 1 > kMaxHeaderName) {
    return fail_unpack(state, "Invalid Data Field: %s", header);
  }
  const std::string_view name = text.substr(1, close - 1);
  std::int64_t size = 0;
  // Name and size are both checked before the disk is touched, so a bad header creates no file.
  if (!acceptable_name(name) || !parse_size(text.substr(close + 1), size)) {
    return fail_unpack(state, "Invalid Data Field: %s", header);
  }
  const std::string path = foundation::path_join(directory, name);
  const int fd = platform::open_for_write_no_follow(path);
  if (fd < 0) return fail_unpack(state, "Failed to Create file: %s", path);
  std::string block;
  std::int64_t left = size;
  int result = 1;
  while (left > 0) {
    // The decoder may give at most what is still due. With 10 bytes left, a block that decodes to
    // more than 10 cannot be accepted.
    const std::size_t max = static_cast<std::size_t>(std::min<std::int64_t>(left, kMaxBlockSize));
    if (state.reader.next(block, max) != RecordRead::kRecord) {
      result = fail_unpack(state, "Read No data in: %s", path);
      break;
    }
    if (!platform::write_all(fd, block.data(), block.size())) {
      result = fail_unpack(state, "Invalid Data Field: %s", path);
      break;
    }
    left -= static_cast<std::int64_t>(block.size());
  }
  // Data is synced before the file counts as unpacked, so a failed sync fails the whole unpack
  // like a failed write.
  if (result > 0 && !platform::sync_descriptor(fd)) result = fail_unpack(state, "Invalid Data Field: %s", path);
  platform::close_descriptor(fd);
  // The unfinished file is removed after its descriptor is closed; files finished earlier stay.
  if (result < 0) {
    foundation::remove_file(path);
    return result;
  }
  ++state.files;
  return 1;
}

// One level of the stack: the path as the archive writes it, for the parent check, beside the
// folder on disk that receives the files.
struct OpenDirectory {
  std::string archive_path;  // "/a/b/"
  std::string disk_path;
};

int unpack_records(UnpackState& state, const std::string& target) {
  std::vector<OpenDirectory> open;
  std::string header;
  while (true) {
    const RecordRead read = state.reader.next(header, kMaxBlockSize);
    if (read == RecordRead::kBroken) {
      return fail_unpack(state, "Damaged archive: %s", state.archive_name + " (" + state.reader.error() + ")");
    }
    if (read == RecordRead::kEnd) {
      if (!open.empty()) return fail_unpack(state, "Archive ends inside a directory: %s", state.archive_name);
      return state.files;
    }
    // This may refer into the stack, so it must not be used after the push or pop below, which can
    // move or destroy the entry.
    const std::string& here = open.empty() ? target : open.back().disk_path;
    if (header == kEndOfDirectory) {
      if (open.empty()) return fail_unpack(state, "Unexpected Data: %s", header);
      open.pop_back();
    } else if (!header.empty() && header.front() == kDirectoryHeader) {
      const std::string path = header.substr(1);
      if (open.size() >= static_cast<std::size_t>(kMaxDirectoryDepth) ||
          !acceptable_directory(path, open.empty() ? "" : open.back().archive_path)) {
        return fail_unpack(state, "Invalid Data Field: %s", header);
      }
      // For "/a/b/" the last slash is cut and the file name "b" is joined to the open folder. The
      // root stands for the target itself.
      const std::string disk = path == "/" ? target : foundation::path_join(here, fs::path(path.substr(0, path.size() - 1)).filename().string());
      foundation::create_directory(disk + "/", false);
      // What is now on disk decides, not the result of the creation, so a folder that was already
      // there is accepted.
      if (!platform::is_real_directory(disk)) return fail_unpack(state, "Invalid Data Field: %s", header);
      open.push_back({path, disk});
    } else if (!header.empty() && header.front() == kFileHeader) {
      if (unpack_file(state, header, here) < 0) return -1;
    } else {
      return fail_unpack(state, "Unexpected Data: %s", header);
    }
  }
}

int unpack_from(ByteSource& source, std::string_view name, std::string_view target_directory, std::string& message) {
  const std::string target = foundation::path_strip_trailing_separator(target_directory);
  foundation::create_directory(target + "/", true);
  if (!foundation::is_directory(target)) {
    message = formatted("Failed to Create file: %s", target);
    return -1;
  }
  char magic[sizeof kArchiveMagic];
  // This also takes the magic off the source, so the reader below starts at the first record
  // length. Input shorter than the magic fails here too.
  if (source.read(magic, sizeof magic) != sizeof magic || std::memcmp(magic, kArchiveMagic, sizeof magic) != 0) {
    message = formatted("File is not Compressed: %s", name);
    return -1;
  }
  RecordReader reader(source);
  UnpackState state{reader, std::string(name), message};
  return unpack_records(state, target);
}

}  // namespace

int pack(std::string_view archive_path, const std::vector<std::string>& patterns, std::string& message) {
  message.clear();
  PackState state{ArchiveWriter{}, message};
  if (!state.writer.open(archive_path)) {
    message = formatted("Unable to open File: %s", archive_path);
    return -1;
  }
  // Patterns are packed in the given order, and the first failure drops the whole archive;
  // add_pattern has set the message by then.
  for (const std::string& pattern : patterns) {
    if (!add_pattern(state, pattern)) {
      state.writer.abandon();
      return -1;
    }
  }
  if (!state.writer.commit()) {
    state.writer.abandon();
    message = formatted("Compress Failed: %s", archive_path);
    return -1;
  }
  return state.files;
}

int unpack(std::string_view archive_path, std::string_view target_directory, std::string& message) {
  message.clear();
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(std::string(archive_path).c_str(), "rb"),
                                                       std::fclose);
  if (!file) {
    message = formatted("Unable to open File: %s", archive_path);
    return -1;
  }
  // The source uses the handle owned above, which is closed on return, after the last record was
  // read.
  FileSource source(file.get());
  return unpack_from(source, archive_path, target_directory, message);
}

int unpack_bytes(std::string_view archive, std::string_view name, std::string_view target_directory,
                 std::string& message) {
  message.clear();
  MemorySource source(archive);
  return unpack_from(source, name, target_directory, message);
}

int is_archive(std::string_view path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(std::string(path).c_str(), "rb"), std::fclose);
  if (!file) return -1;
  // A file shorter than the magic gives 0, not an error.
  return begins_with_magic(file.get()) ? 1 : 0;
}

}  // namespace kestrune::exchange
