// Pack and unpack: the record sequence of a small tree, round trips of a
// tree with empty, block-sized and odd-sized files, the empty archive, and a
// table of malformed archives that must fail without writing outside the
// target.
#include "exchange/archive.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "exchange/archive_coder.h"
#include "exchange/archive_format.h"
#include "foundation/file_utils.h"

namespace kestrune::exchange {
namespace {
namespace fs = std::filesystem;

// Tests packing and unpacking from both ends: real trees go through pack and unpack, while
// archive_of builds archives record by record, including ones pack would not write. An archive is
// the magic followed by records, and a record is a two-byte length and one encoded block. The
// blocks form a small language of directory openings, file headers, file data and directory ends,
// which decoded_records turns back into readable strings. The tests work below root_, so anything
// that lands outside an unpack target can be found by listing that directory.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's directory.
    root_ = fs::temp_directory_path() / ("kestrune_archive_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string path(const std::string& name) const { return (root_ / name).string(); }
  void write(const std::string& name, const std::string& contents) {
    fs::create_directories(fs::path(path(name)).parent_path());
    // A failed ASSERT returns from this helper only; the calling test goes on and is reported as
    // failed.
    ASSERT_TRUE(foundation::safe_write_file(path(name), contents));
  }
  std::string read(const std::string& name) const {
    std::string contents;
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(foundation::read_file(path(name), contents)) << name;
    return contents;
  }

  fs::path root_;
};

// Encodes one block and puts its length in front, low byte first. The length counts the encoded
// bytes, including the type byte: "alpha" does not compress, so it becomes 6 bytes and the record
// starts with 06 00.
std::string record(std::string_view block) {
  std::string code;
  encode_block(block, code);
  std::string out;
  out.push_back(static_cast<char>(code.size() & 0xFF));
  out.push_back(static_cast<char>(code.size() >> 8));
  return out + code;
}

std::string archive_of(const std::vector<std::string>& blocks) {
  // The size is passed explicitly, so the magic is copied whole whatever bytes it holds.
  std::string out(reinterpret_cast<const char*>(kArchiveMagic), sizeof kArchiveMagic);
  for (const auto& block : blocks) out += record(block);
  return out;
}

// Splits an archive back into its decoded blocks. It assumes a valid magic and skips it unchecked,
// so it suits archives that pack has just written.
std::vector<std::string> decoded_records(const std::string& archive) {
  std::vector<std::string> blocks;
  std::size_t at = sizeof kArchiveMagic;
  while (at + 2 <= archive.size()) {
    // The casts keep bytes of 0x80 and above from turning negative before they are combined. Bytes
    // 01 40 give 0x4001, which is 16385: a full block of 16384 plus its type byte.
    std::size_t n = static_cast<unsigned char>(archive[at]) | (static_cast<unsigned char>(archive[at + 1]) << 8);
    std::string block;
    std::string error;
    EXPECT_TRUE(decode_block(archive.substr(at + 2, n), block, kMaxBlockSize, error)) << error;
    blocks.push_back(block);
    at += 2 + n;
  }
  // Ending exactly at the size rules out both a stray last byte, which leaves the position one
  // short, and a last length that points past the end.
  EXPECT_EQ(at, archive.size());
  return blocks;
}

TEST_F(ArchiveTest, TreePacksAsNestedRecordsAndUnpacksIntoTheTarget) {
  write("src/a.txt", "alpha");
  write("src/s/b.txt", "bravo!");
  std::string message;
  // The count is of files; the two directories are not included.
  ASSERT_EQ(pack(path("tree.compress"), {path("src")}, message), 2) << message;
  EXPECT_TRUE(message.empty());
  // The packed folder is the unnamed root "D/", so its name does not come back on unpacking. A
  // nested directory gives its path from that root, a file header gives name and size, and "D.."
  // closes the directory opened last.
  const std::vector<std::string> expected = {"D/", "F\"a.txt\"5", "alpha", "D/s/", "F\"b.txt\"6", "bravo!", "D..", "D.."};
  EXPECT_EQ(decoded_records(read("tree.compress")), expected);
  EXPECT_EQ(is_archive(path("tree.compress")), 1);
  EXPECT_EQ(is_archive(path("src/a.txt")), 0);
  EXPECT_EQ(is_archive(path("missing")), -1);

  ASSERT_EQ(unpack(path("tree.compress"), path("t"), message), 2) << message;
  EXPECT_EQ(read("t/a.txt"), "alpha");
  EXPECT_EQ(read("t/s/b.txt"), "bravo!");
}

TEST_F(ArchiveTest, RoundTripKeepsEveryByteOfEveryFile) {
  std::mt19937 random(5);
  auto noise = [&](std::size_t n) {
    std::string s(n, '\0');
    // Seven different byte values give the coder something to compress without making the data one
    // long run.
    for (char& c : s) c = static_cast<char>(random() % 7);  // compressible, not trivially
    return s;
  };
  // The sizes sit around the block limit of 16384: exactly one block, one byte more so that a
  // second data record is needed, and 100000 bytes, which need at least seven since six blocks
  // hold 98304.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty", ""},
      {"one", "1"},
      {"block", noise(16384)},
      {"block_and_one", noise(16385)},
      {"big", noise(100000)},
      {"deep/er/still/leaf", "leaf"},
  };
  for (const auto& [name, contents] : files) write("src/" + name, contents);
  std::string message;
  ASSERT_EQ(pack(path("all.compress"), {path("src")}, message), static_cast<int>(files.size())) << message;
  // The empty file is a header with size 0 and no data record.
  const auto records = decoded_records(read("all.compress"));
  const auto header = std::find(records.begin(), records.end(), "F\"empty\"0");
  ASSERT_NE(header, records.end());
  // A data record for the empty file would show up here. The check also relies on "one" being
  // packed directly after "empty".
  EXPECT_EQ(*(header + 1), "F\"one\"1");
  ASSERT_EQ(unpack(path("all.compress"), path("out"), message), static_cast<int>(files.size())) << message;
  for (const auto& [name, contents] : files) EXPECT_EQ(read("out/" + name), contents) << name;
}

TEST_F(ArchiveTest, PatternsAndEmptySets) {
  write("backup/backup_01-02-2026.ldif", "one");
  write("backup/backup_02-02-2026.ldif", "two");
  write("backup/other.txt", "not me");
  std::string message;
  ASSERT_EQ(pack(path("ldif.compress"), {path("backup/*.ldif")}, message), 2) << message;
  ASSERT_EQ(unpack(path("ldif.compress"), path("ldif"), message), 2) << message;
  // Files matched by a pattern land directly in the target, without the "backup" folder they came
  // from.
  EXPECT_EQ(read("ldif/backup_02-02-2026.ldif"), "two");
  EXPECT_FALSE(fs::exists(path("ldif/other.txt")));

  // No match: an archive of the magic alone, which unpacks to nothing.
  ASSERT_EQ(pack(path("none.compress"), {path("backup/*.none")}, message), 0) << message;
  EXPECT_EQ(read("none.compress"), archive_of({}));
  EXPECT_EQ(unpack(path("none.compress"), path("none"), message), 0) << message;
}

TEST_F(ArchiveTest, PackFailuresLeaveNoArchive) {
  write("src/a", "a");
  std::string message;
  ASSERT_EQ(pack(path("inner.compress"), {path("src")}, message), 1);
  // Moved among the sources so that the next pack meets a file that is already an archive.
  fs::rename(path("inner.compress"), path("src/inner.compress"));
  EXPECT_EQ(pack(path("outer.compress"), {path("src")}, message), -1);
  EXPECT_EQ(message, "File Already Compressed: " + path("src/inner.compress"));
  EXPECT_FALSE(fs::exists(path("outer.compress")));
  // The temporary name has to be gone as well, not just the final one.
  EXPECT_FALSE(fs::exists(path("outer.compress.tmp")));

  EXPECT_EQ(pack(path("gone.compress"), {path("no_such_folder")}, message), -1);
  EXPECT_EQ(message, "Stat Failed: " + path("no_such_folder"));
  EXPECT_FALSE(fs::exists(path("gone.compress")));
  EXPECT_EQ(pack(path("no/such/dir/x.compress"), {path("src")}, message), -1);
  EXPECT_EQ(message, "Unable to open File: " + path("no/such/dir/x.compress"));
}

TEST_F(ArchiveTest, MalformedArchivesFailInsideTheTarget) {
  const std::string good = archive_of({"D/", "F\"a\"5", "alpha", "D.."});
  // The length field says 65535 and 70000 bytes follow, so the record is refused for its length
  // and not for missing data.
  std::string huge_length = archive_of({}) + "\xFF\xFF" + std::string(70000, 'x');
  struct Case {
    const char* what;
    std::string archive;
    std::string message_start;
  };
  // The cuts are counted from the end of the good archive, where the "D.." record takes 6 bytes
  // and the "alpha" record 8. Removing 9 leaves "alpha" three bytes short; removing 14 drops both
  // records, and the added byte is then half of a length. If the records of the good archive
  // change, these numbers must change with them.
  const std::vector<Case> cases = {
      {"no magic", "PK\x03\x04" + good.substr(4), "File is not Compressed"},
      {"truncated inside the data", good.substr(0, good.size() - 9), "Read No data in"},
      {"truncated inside a length", good.substr(0, good.size() - 14) + "\x05", "Read No data in"},
      {"ends inside a directory", archive_of({"D/", "F\"a\"5", "alpha"}), "Archive ends inside a directory"},
      {"ends inside a record length", good + "\x03", "Damaged archive"},
      {"zero record length", good + std::string("\x00\x00", 2), "Damaged archive"},
      {"record length beyond the limit", huge_length, "Damaged archive"},
      {"data beyond the declared size", archive_of({"F\"a\"3", "alpha"}), "Read No data in"},
      {"header that is neither F nor D", archive_of({"Xnonsense"}), "Unexpected Data"},
      {"stray end of directory", archive_of({"D.."}), "Unexpected Data"},
      {"directory without a leading slash", archive_of({"Dx/", "D.."}), "Invalid Data Field"},
      {"dot-dot directory", archive_of({"D/", "D/../", "D..", "D.."}), "Invalid Data Field"},
      {"dot directory", archive_of({"D/", "D/./", "D..", "D.."}), "Invalid Data Field"},
      {"empty directory name", archive_of({"D/", "D//", "D..", "D.."}), "Invalid Data Field"},
      {"backslash in a directory", archive_of({"D/", "D/a\\b/", "D..", "D.."}), "Invalid Data Field"},
      {"directory not under the open one", archive_of({"D/", "D/a/b/", "D..", "D.."}), "Invalid Data Field"},
      {"nested root", archive_of({"D/", "D/", "D..", "D.."}), "Invalid Data Field"},
      {"absolute file name", archive_of({"F\"/etc/x\"1", "x"}), "Invalid Data Field"},
      {"dot-dot file name", archive_of({"F\"..\"1", "x"}), "Invalid Data Field"},
      {"separator in a file name", archive_of({"F\"a/b\"1", "x"}), "Invalid Data Field"},
      {"drive in a file name", archive_of({"F\"c:x\"1", "x"}), "Invalid Data Field"},
      {"NUL in a file name", archive_of({std::string("F\"a\0b\"1", 7), "x"}), "Invalid Data Field"},
      {"empty file name", archive_of({"F\"\"1", "x"}), "Invalid Data Field"},
      {"name without closing quote", archive_of({"F\"abc"}), "Invalid Data Field"},
      {"negative size", archive_of({"F\"a\"-1"}), "Invalid Data Field"},
      {"size with trailing text", archive_of({"F\"a\"1x", "x"}), "Invalid Data Field"},
      {"missing size", archive_of({"F\"a\""}), "Invalid Data Field"},
  };
  for (const Case& c : cases) {
    // The case's position in the table names its target, so the second case unpacks into t_1 and
    // no case sees another's files.
    const std::string target = path(std::string("t_") + std::to_string(&c - cases.data()));
    std::string message;
    EXPECT_EQ(unpack_bytes(c.archive, "case.compress", target, message), -1) << c.what;
    // A search limited to position 0 tests for a prefix; the rest of the message may vary.
    EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << c.what << ": " << message;
  }
  // Nothing landed beside the targets.
  for (const auto& entry : fs::directory_iterator(root_)) {
    // A name that climbed one level out of its target would appear here, next to the t_ folders.
    EXPECT_EQ(entry.path().filename().string().rfind("t_", 0), 0u) << entry.path();
  }
  std::vector<std::string> deep = {"D/"};
  std::string at = "/";
  // Opens one directory more below the root than kMaxDirectoryDepth. None are closed, so the
  // message check matters: it tells the depth refusal from the error for an archive that ends
  // inside a directory.
  for (int i = 0; i < kMaxDirectoryDepth + 1; ++i) {
    at += "d/";
    deep.push_back("D" + at);
  }
  std::string message;
  EXPECT_EQ(unpack_bytes(archive_of(deep), "deep", path("t_deep"), message), -1);
  EXPECT_EQ(message.rfind("Invalid Data Field", 0), 0u) << message;
}

TEST_F(ArchiveTest, UnpackNeverWritesThroughALink) {
  write("outside/victim", "untouched");
  fs::create_directories(path("target"));
  fs::create_symlink(path("outside/victim"), path("target/a"));
  fs::create_symlink(path("outside"), path("target/s"));
  std::string message;
  // Both archives are well formed, so what stands in the way is the link: first one in place of
  // the file itself, then one in place of a directory on the way to it.
  EXPECT_EQ(unpack_bytes(archive_of({"F\"a\"3", "bad"}), "x", path("target"), message), -1);
  EXPECT_EQ(unpack_bytes(archive_of({"D/", "D/s/", "F\"victim\"3", "bad", "D..", "D.."}), "x", path("target"),
                         message),
            -1);
  EXPECT_EQ(read("outside/victim"), "untouched");
}

}  // namespace
}  // namespace kestrune::exchange
