// Path joins and directory operations on a temporary tree, and the durable
// rewrite.
#include "foundation/file_utils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace kestrune::foundation {
namespace {
namespace fs = std::filesystem;

// Checks path handling as pure text, then file operations on a real directory that is built and
// removed around each test. The text tests pin down where separators and dots count, and which
// names may not be joined to a directory at all. The disk tests look at the tree after a call as
// well as at its return value, since several functions use one number for more than one outcome.
// Writes that replace a file go through a neighbour with the suffix .tmp, and the old contents
// stay until the commit.
TEST(PathJoin, Table) {
  struct Case {
    const char* directory;
    const char* name;
    const char* expected;
  };
  // Separators are trimmed or added so that exactly one stands between the two parts. An empty
  // name still yields the closing separator, while an empty directory adds none, so a relative
  // name does not turn into one at the root. Tabs become underscores.
  const std::vector<Case> cases = {
      {"/data", "bins.dat", "/data/bins.dat"},
      {"/data/", "/bins.dat", "/data/bins.dat"},
      {"/data", "/bins.dat", "/data/bins.dat"},
      {"/data//", "bins.dat", "/data/bins.dat"},
      {"/data", "", "/data/"},
      {"/data/", "", "/data/"},
      {"", "bins.dat", "bins.dat"},
      {"", "", ""},
      {"/data", "a\tb.dat", "/data/a_b.dat"},
      {"/data", "sub/x.dat", "/data/sub/x.dat"},
      {"/", "etc", "/etc"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(path_join(c.directory, c.name), c.expected) << c.directory << " + " << c.name;
}

// Only a single plain name is accepted, so separators and colons are refused along with the dot
// names. Dots inside a longer name are fine, as report..v2.ldif shows. The name with a zero byte
// is built with its length, or it would shrink to a plain a and pass.
TEST(SafePathJoin, RefusesWhatCouldLeaveTheDirectory) {
  const std::vector<std::string> refused = {
      "", ".", "..", "../x", "a/../b", "/etc/passwd", "sub/x", "a\\b", "c:x", "a\tb",
      std::string("a\0b", 3), std::string(256, 'x'),
  };
  for (const std::string& name : refused) {
    // The old text must be gone after a refusal, so a caller that overlooks the result does not go
    // on with an earlier path.
    std::string out = "untouched";
    EXPECT_FALSE(safe_path_join("/srv/up", name, out)) << name;
    EXPECT_EQ(out, "");
  }
  std::string out;
  EXPECT_TRUE(safe_path_join("/srv/up", "report..v2.ldif", out));
  EXPECT_EQ(out, "/srv/up/report..v2.ldif");
  EXPECT_TRUE(safe_path_join("/srv/up/", ".hidden", out));
  EXPECT_EQ(out, "/srv/up/.hidden");
}

TEST(PathParts, Table) {
  struct Case {
    const char* path;
    const char* without_ext;
    const char* ext;
    const char* base;
    const char* directory;
  };
  // The parts do not always add up to the path: .profile has the extension profile, yet removing
  // the extension leaves the name whole. A dot in a directory name is no extension, and a final
  // dot stays in place.
  const std::vector<Case> cases = {
      {"/a/b/file.tar.gz", "/a/b/file.tar", "gz", "file.tar.gz", "/a/b/"},
      {"file", "file", "", "file", ""},
      {".profile", ".profile", "profile", ".profile", ""},
      {"/a.d/name", "/a.d/name", "", "name", "/a.d/"},
      {"name.", "name.", "", "name.", ""},
      {"x/..", "x/..", "", "..", "x/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_without_extension(c.path), c.without_ext) << c.path;
    EXPECT_EQ(path_extension(c.path), c.ext) << c.path;
    EXPECT_EQ(path_base_name(c.path), c.base) << c.path;
    EXPECT_EQ(path_directory(c.path), c.directory) << c.path;
  }
  EXPECT_EQ(path_base_name("/a/b/file.txt", true), "file");
  // This goes up two levels: the file lies in bins, and the answer is the directory that holds
  // bins. With true it is the bare name bins.
  EXPECT_EQ(path_containing_directory("/work/bins/b1.dat", false), "/work/");
  EXPECT_EQ(path_containing_directory("/work/bins/b1.dat", true), "bins");
  EXPECT_EQ(path_strip_trailing_separator("/a/b//"), "/a/b");
  // The root keeps its only separator, since stripping it would leave an empty path.
  EXPECT_EQ(path_strip_trailing_separator("/"), "/");
}

class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array and not a string literal.
    char pattern[] = "/tmp/kestrune_files_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // The form with an error code does not throw, so a failed removal cannot break out of the
    // teardown. Links are removed without touching what they point to.
    fs::remove_all(root_, ec);
  }
  void touch(const std::string& relative, const std::string& contents = "x") {
    // The stream is a temporary that closes at the end of the statement, so the contents can be
    // read by the very next call. The parent directory must exist already, because a failed open
    // is not reported here.
    std::ofstream(root_ + "/" + relative) << contents;
  }
  std::string root_;
};

// The results are 1 for created, 0 for failed and -1 for already there, so a plain truth test
// would take -1 for a new directory. What follows the last separator counts as a file name, which
// is why a path meant as a directory must end in one.
TEST_F(TempTree, CreateDirectoryWithParents) {
  const std::string file = root_ + "/a/b/c/file.txt";
  EXPECT_EQ(create_directory(file, false), 0);  // parents missing
  EXPECT_EQ(create_directory(file, true), 1);
  EXPECT_TRUE(is_directory(root_ + "/a"));
  EXPECT_TRUE(is_directory(root_ + "/a/b"));
  EXPECT_TRUE(is_directory(root_ + "/a/b/c"));
  EXPECT_FALSE(file_exists(file));  // only the directory part is made
  EXPECT_EQ(create_directory(file, true), -1);
  EXPECT_EQ(create_directory(root_ + "/a/d/", false), 1);
  touch("plain");
  // A plain file stands where a parent is needed, and asking for parents does not replace it.
  EXPECT_EQ(create_directory(root_ + "/plain/sub/x", true), 0);
}

TEST_F(TempTree, ListingIsSortedAndCaseInsensitive) {
  touch("b.ldif");
  touch("A.LDIF");
  touch("c.txt");
  touch("x.ldif");
  create_directory(root_ + "/sub/deeper/", true);
  touch("sub/inner.ldif");
  touch("sub/deeper/deep.ldif");
  EXPECT_EQ(list_files(root_, "*.LDIF"),
            (std::vector<std::string>{root_ + "/A.LDIF", root_ + "/b.ldif", root_ + "/x.ldif"}));
  EXPECT_EQ(list_directories(root_), std::vector<std::string>{root_ + "/sub/"});
  // The directory part of the pattern is ignored and only *.ldif is matched. Sorting is done per
  // directory: the files of the top level come first, then those of sub, then those of deeper, so
  // inner.ldif follows x.ldif.
  EXPECT_EQ(list_directory(root_, "/any/dir/*.ldif", kListFiles | kListNamesOnly, true),
            (std::vector<std::string>{"A.LDIF", "b.ldif", "x.ldif", "inner.ldif", "deep.ldif"}));
  // Directories are marked by a final separator and sorted in among the files. A closing separator
  // on the directory given makes no difference.
  EXPECT_EQ(list_directory(root_ + "/", "*", kListFiles | kListDirectories | kListNamesOnly, false),
            (std::vector<std::string>{"A.LDIF", "b.ldif", "c.txt", "sub/", "x.ldif"}));
  EXPECT_TRUE(list_files(root_ + "/missing", "*").empty());
}

// The count covers files and links but not directories. A link is removed as an entry of its own,
// even when it points to a directory, because following it would delete the file under keep.
TEST_F(TempTree, RemoveFlagsAndLinksAreNotFollowed) {
  create_directory(root_ + "/keep/", false);
  touch("keep/precious");
  create_directory(root_ + "/p/q/r/", true);
  touch("p/q/r/one");
  touch("p/q/two");
  ASSERT_EQ(symlink((root_ + "/keep").c_str(), (root_ + "/p/q/link").c_str()), 0);

  // Files only, no recursion: the subdirectory and its files stay.
  EXPECT_EQ(remove_directory(root_ + "/p/q", kRemoveFiles), 2);  // "two" and the link
  EXPECT_FALSE(file_exists(root_ + "/p/q/two"));
  EXPECT_TRUE(file_exists(root_ + "/p/q/r/one"));
  EXPECT_TRUE(file_exists(root_ + "/keep/precious"));

  ASSERT_EQ(symlink((root_ + "/keep").c_str(), (root_ + "/p/q/r/link").c_str()), 0);
  // The two removals counted are the file one and the new link, though the directories r, q and p
  // vanish as well. The climb through the parents ends at the first one that is not empty, here
  // the root that still holds keep.
  EXPECT_EQ(remove_directory(root_ + "/p/q", kRemoveFiles | kRemoveRecurse | kRemoveSelf |
                                                 kRemoveParents),
            2);
  EXPECT_FALSE(file_exists(root_ + "/p"));  // the emptied parent went too
  EXPECT_TRUE(file_exists(root_ + "/keep/precious"));
  EXPECT_TRUE(is_directory(root_));  // not empty: the parent walk stopped
}

TEST_F(TempTree, CopyAndSizes) {
  std::string big(5000, 'q');
  touch("src", big);
  touch("empty", "");
  EXPECT_EQ(copy_file(root_ + "/src", root_ + "/dst"), 5000);
  std::string back;
  ASSERT_TRUE(read_file(root_ + "/dst", back));
  EXPECT_EQ(back, big);
  EXPECT_FALSE(file_exists(root_ + "/dst.tmp"));
  // Zero is the size of an empty file and also the answer for a failed copy, so the result alone
  // does not tell them apart.
  EXPECT_EQ(copy_file(root_ + "/empty", root_ + "/dst2"), 0);
  EXPECT_EQ(copy_file(root_ + "/missing", root_ + "/dst3"), 0);
  EXPECT_FALSE(file_exists(root_ + "/dst3"));
  EXPECT_EQ(copy_file(root_ + "/src", root_ + "/nodir/dst"), 0);
  EXPECT_EQ(file_size(root_ + "/src"), 5000);
  // A directory gives -1, while a missing file gives 0, the same as an empty one.
  EXPECT_EQ(file_size(root_), -1);
  EXPECT_EQ(file_size(root_ + "/missing"), 0);
  std::FILE* f = std::fopen((root_ + "/src").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(open_file_size(f), 5000);
  std::fclose(f);
  EXPECT_EQ(open_file_size(nullptr), 0);
  EXPECT_TRUE(rename_file(root_ + "/src", root_ + "/dst"));  // replaces
  EXPECT_TRUE(remove_file(root_ + "/dst"));
  EXPECT_FALSE(remove_file(root_ + "/dst"));
}

TEST_F(TempTree, UniqueNamesAreCreatedExclusively) {
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    std::string name = unique_name(root_ + "/upXXXXXX");
    ASSERT_FALSE(name.empty());
    // The 9 is the separator, the two letters and the six characters that replace the X run.
    // Because each file stays on disk, later calls cannot be given the same name.
    EXPECT_EQ(name.size(), root_.size() + 9);
    EXPECT_TRUE(file_exists(name));  // reserved on disk, not just checked
    struct stat st {};
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 50u);
  // Too few X characters and a missing directory both end in an empty name, which callers must
  // check before opening it.
  EXPECT_EQ(unique_name(root_ + "/noX"), "");
  EXPECT_EQ(unique_name(root_ + "/missing/dirXXXXXX"), "");
}

TEST_F(TempTree, SafeWriteReplacesWholeAndKeepsMode) {
  const std::string target = root_ + "/kestrune.ini";
  std::string error;
  ASSERT_TRUE(safe_write_file(target, "first\n", &error)) << error;
  std::string contents;
  ASSERT_TRUE(read_file(target, contents));
  EXPECT_EQ(contents, "first\n");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // new files: owner only
  // The mode is changed between the writes because a replaced file is a new one on disk: without
  // copying the old mode it would fall back to 0600.
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  ASSERT_TRUE(safe_write_file(target, "second\n", &error)) << error;
  ASSERT_TRUE(read_file(target, contents));
  EXPECT_EQ(contents, "second\n");
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(file_exists(target + ".tmp"));

  // A folder that does not exist: clear failure, nothing written.
  EXPECT_FALSE(safe_write_file(root_ + "/none/x", "y", &error));
  EXPECT_NE(error.find("Cannot create"), std::string::npos) << error;
}

TEST_F(TempTree, SafeFileAbandonedLeavesTheTargetAlone) {
  const std::string target = root_ + "/bin1.dat";
  ASSERT_TRUE(safe_write_file(target, "old"));
  {
    SafeFile file;
    ASSERT_TRUE(file.open(target));
    ASSERT_TRUE(file.write("new contents"));
    // Until commit the new contents exist only under the .tmp name. Leaving the block destroys the
    // object, which deletes that file and leaves the target as it was.
    EXPECT_TRUE(file_exists(target + ".tmp"));
  }  // destroyed without commit
  EXPECT_FALSE(file_exists(target + ".tmp"));
  std::string contents;
  ASSERT_TRUE(read_file(target, contents));
  EXPECT_EQ(contents, "old");
  SafeFile file;
  ASSERT_TRUE(file.open(target));
  ASSERT_TRUE(file.write("part one, "));
  ASSERT_TRUE(file.write(std::string_view("part two")));
  ASSERT_TRUE(file.commit()) << file.error();
  ASSERT_TRUE(read_file(target, contents));
  EXPECT_EQ(contents, "part one, part two");
  // The first commit has already moved the file into place, so success is reported only once per
  // open.
  EXPECT_FALSE(file.commit());  // a second commit has nothing to commit
}

}  // namespace
}  // namespace kestrune::foundation
