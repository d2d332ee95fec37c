// The escapes page handlers use directly (the template functions cover the
// rest): raw text of logs and peers, and the ampersand rule of WML.
#include <gtest/gtest.h>

#include "web/template/escapes.h"

namespace kestrune::web {
namespace {

TEST(Escapes, RawTextAndAmpersands) {
  EXPECT_EQ(raw_text_escape("<script>a&b\"'\n"), "&lt;script&gt;a&amp;b\"'\n");
  const std::vector<std::pair<std::string, std::string>> ampersands = {
      {"a&b", "a&amp;b"},     {"&lt;&GT;", "&lt;&GT;"}, {"&#34;x", "&#34;x"},
      {"&#3;", "&amp;#3;"},   {"&", "&amp;"},           {"&amp;", "&amp;amp;"},
  };
  for (const auto& [in, out] : ampersands) EXPECT_EQ(ampersand_escape(in), out) << in;
  // An escape byte does not open a run that the HTML escape would leave alone.
  EXPECT_EQ(html_escape("\x1b$B<b>\x1b(B", false), "\x1b$B&lt;b&gt;\x1b(B");
}

}  // namespace
}  // namespace kestrune::web
