// Form decoding: percent and shift decoding, the pair split, and multipart
// bodies with text fields and uploads (written to real temporary files).
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "web/forms/form_fields.h"

namespace kestrune::web {
namespace {

// Checks form decoding on single strings and on whole multipart bodies. part() writes one section,
// source_of() hands the finished body out in small pieces, and decode_multipart() stores uploads
// in a TempFolder, where read_all() fetches them. A stored upload starts with two lines, the bare
// file name and the content type, and the content follows with plain newlines.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Owns a fresh folder and deletes it with its contents, so stored uploads must be read before it
// goes out of scope.
struct TempFolder {
  std::string path;
  TempFolder() {
    // mkdtemp() writes the chosen name over the X characters, so this must be a writable array and
    // not a literal.
    char name[] = "/tmp/kestrune_forms_XXXXXX";
    path = mkdtemp(name);
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
  std::size_t files() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(path), {}));
  }
};

// A body handed out in pieces of `piece` bytes, as a socket would.
BodySource source_of(const std::string& body, std::size_t piece = 7) {
  // The position is shared, so copies of the returned source go on from the same place instead of
  // starting again.
  auto at = std::make_shared<std::size_t>(0);
  return [body, at, piece](char* out, std::size_t size) -> long {
    // Takes the smallest of the caller's room, the piece size and what is left. At the end that is
    // 0, which tells the reader the body is over.
    std::size_t count = std::min({size, piece, body.size() - *at});
    body.copy(out, count, *at);
    *at += count;
    return static_cast<long>(count);
  };
}

TEST(FormDecoding, PercentDecoding) {
  // A "%" without two hexadecimal digits after it stays as it is. "%00" becomes a real zero byte,
  // so its expected text needs an explicit length of 3.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x%2Ftpl", "x/tpl"}, {"%2f%2F", "//"}, {"100%", "100%"}, {"%zz", "%zz"}, {"%4", "%4"}, {"a%00b", std::string("a\0b", 3)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(FormDecoding, ShiftDecoding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"a+-b", "a&b"},
      {"+AGEAYgBj-", "abc"},        // UTF-16 "abc": zero bytes dropped
      {"x+AGE-y+-z", "xay&z"},
      {"open+AGE", "open+AGE"},     // no "-" after the "+": copied
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(shift_decode(in), out) << in;
  // Input beyond the limit is cut off, not refused.
  EXPECT_EQ(shift_decode(std::string(20000, 'a')).size(), kShiftDecodeLimit);
}

TEST(FormDecoding, Pairs) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  // In the shift row "+AD0-" decodes to "=" and "+-" to "&", giving "cmd=test&page=x", which is
  // then split as usual. The "q" row shows that splitting comes before percent decoding, so an
  // encoded "&" stays inside its value.
  const std::vector<Case> cases = {
      {"cmd=show&page=x%2Ftpl", {{"cmd", "show"}, {"page", "x/tpl"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},  // the later one wins in the variable set
      {"lone&b=2", {{"b", "2"}}},
      {"a=x+y", {{"a", "x y"}}},  // has "=": no shift decoding, "+" is a space
      {"q=a%26b%3Dc", {{"q", "a&b=c"}}},
      {"Name=%41", {{"Name", "A"}}},  // names keep their case
      // Single field without "=" or "&": shift decoding may make pairs of it.
      {"cmd+AD0-test+-page+AD0-x", {{"cmd", "test"}, {"page", "x"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<FormField> out;
    decode_pairs(c.text, out);
    // Fatal, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(out.size(), c.fields.size()) << c.text;
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].name, c.fields[i].first) << c.text;
      EXPECT_EQ(out[i].value.value_or("<none>"), c.fields[i].second) << c.text;
    }
  }
}

TEST(FormDecoding, UploadTypeByName) {
  EXPECT_EQ(upload_content_type("a.jpeg"), "image/jpeg");
  EXPECT_EQ(upload_content_type("x.gif.txt"), "image/gif");  // first row that matches
  EXPECT_EQ(upload_content_type("page.HTM"), "application/octet-stream");  // with case
  EXPECT_EQ(upload_content_type("data.ldif"), "application/octet-stream");
}

// The boundary must match the one part() writes.
const char* kType = "multipart/form-data; boundary=XyZ";

// Extra headers must bring their own line end; the line break after them is the blank line that
// closes the header block.
std::string part(const std::string& disposition, const std::string& headers, const std::string& content) {
  return "--XyZ\r\nContent-Disposition: form-data; " + disposition + "\r\n" + headers + "\r\n" + content + "\r\n";
}

TEST(Multipart, TextFieldsAndUploadInTheFileFormat) {
  TempFolder temp;
  const std::string body = part("name=\"text\"", "", "first line   \r\nsecond\r\n") +
                           part("name=\"pct\"", "", "100%25") +
                           part("filename=\"c:\\dir\\data.ldif\"; name=\"upload\"", "Content-Type: text/plain\r\n",
                                "dn: cn=a\r\ncn: a\r\n\r\nlast") +
                           part("name=\"empty\"; filename=\"\"", "Content-Type: application/octet-stream\r\n", "") +
                           "--XyZ--\r\n";
  std::vector<FormField> out;
  decode_multipart(kType, source_of(body), UploadTarget{temp.path}, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].name, "text");
  // Spaces before a line break are dropped, and so is the line break that ends the value.
  EXPECT_EQ(out[0].value, "first line\nsecond");
  EXPECT_EQ(out[1].value, "100%");
  EXPECT_EQ(out[2].name, "upload");
  EXPECT_FALSE(out[2].value.has_value());
  ASSERT_FALSE(out[2].file.empty());
  // rfind() with position 0 tests for a prefix: it looks at the start of the text alone.
  EXPECT_EQ(out[2].file.rfind(temp.path + "/input_", 0), 0u) << out[2].file;
  // The folder in "c:\dir\data.ldif" is gone, and the last line gains a newline the upload did not
  // have.
  EXPECT_EQ(read_all(out[2].file), "data.ldif\ntext/plain\ndn: cn=a\ncn: a\n\nlast\n");
  EXPECT_EQ(temp.files(), 1u);  // the empty file field made no file
}

TEST(Multipart, UploadTypeFromNameAndBoundaryFromFirstDashLine) {
  TempFolder temp;
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"/home/u/p.gif\"\r\n\r\n"
                           "GIF89a\r\n--XyZ\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\nv\r\n--XyZ--\r\n";
  std::vector<FormField> out;
  // The content type names no boundary here, so the first dash line has to supply it. Pieces of 3
  // bytes split that line over several reads.
  decode_multipart("multipart/form-data", source_of(body, 3), UploadTarget{temp.path}, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(read_all(out[0].file), "p.gif\nimage/gif\nGIF89a\n");
  EXPECT_EQ(out[1].name, "t");
  EXPECT_EQ(out[1].value, "v");
}

// The field must still appear, so a command can tell that an upload was sent. The last check makes
// sure nothing was written to the working directory instead.
TEST(Multipart, UploadThatCannotBeStoredSetsItsFieldWithoutAFile) {
  const std::string body = part("name=\"f\"; filename=\"a.txt\"", "", "x") + "--XyZ--\r\n";
  std::vector<FormField> out;
  decode_multipart(kType, source_of(body), UploadTarget{"/nonexistent/folder"}, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, "f");
  EXPECT_TRUE(out[0].file.empty());
  EXPECT_FALSE(std::filesystem::exists("attach.tmp"));
}

TEST(Multipart, LongLinesAndTruncatedBodiesEndCleanly) {
  TempFolder temp;
  // One line of 204800 bytes without a break, far longer than a single read of 4096.
  const std::string big(200 * 1024, 'b');
  const std::string body = part("name=\"f\"; filename=\"big.txt\"", "", big);
  std::vector<FormField> out;
  // Cut before the closing boundary: the part still ends and is kept.
  decode_multipart(kType, source_of(body, 4096), UploadTarget{temp.path}, out);
  ASSERT_EQ(out.size(), 1u);
  std::string stored = read_all(out[0].file);
  const std::string head = "big.txt\ntext/plain\n";
  ASSERT_EQ(stored.rfind(head, 0), 0u);
  // The head is removed first because the "b" in "big.txt" would be counted too. Counting, rather
  // than comparing, leaves open where line breaks fall.
  std::string content = stored.substr(head.size());
  EXPECT_EQ(std::count(content.begin(), content.end(), 'b'), static_cast<long>(big.size()));
}

}  // namespace
}  // namespace kestrune::web
