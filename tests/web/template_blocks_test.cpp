// Block tables as pages register them: a body expanded once per row, nested
// blocks, empty tables, single tags with an argument, the per-request context.
#include <gtest/gtest.h>

#include <map>

#include "template_fixture.h"

namespace kestrune::web {
namespace {

// Rows per block name, handed to the handlers as the request's context.
using Rows = std::map<std::string, std::vector<std::string>>;

// Finds its rows under the block's own name and expands the body once per row. The map lookup is
// case-sensitive, so the case written ||BEGIN_LIST|| passes only because call.name arrives as
// "begin_list". An unknown name and an empty list both write nothing.
void each_row(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  // The context is an untyped pointer, so whatever a test passes with this table must really be a
  // Rows.
  const Rows& rows = *static_cast<const Rows*>(call.context);
  const std::string prefix = call.arguments.empty() ? "" : call.arguments[0];
  auto found = rows.find(std::string(call.name));
  if (found == rows.end()) return;
  for (const std::string& row : found->second) {
    variables.set("row", prefix + row);
    // The body is used unchecked, so this handler suits only table rows that have a closing name.
    // The variable must be set first, because the body reads ||row|| while it expands.
    engine.expand_body(*call.body);
  }
}

void single(TemplateEngine& engine, VariableSet&, const BlockCall& call) {
  engine.write("<" + (call.arguments.empty() ? std::string("-") : call.arguments[0]) + ">");
  EXPECT_EQ(call.body, nullptr);
}

// Runs the body for "1" and then "2". A block nested in it gets the same context, so each_row
// lists a and b under each outer value: "<1.a 1.b ><2.a 2.b >".
void outer_rows(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  for (const char* row : {"1", "2"}) {
    variables.set("outer", row);
    engine.expand_body(*call.body);
  }
}

// An empty closing name marks a single tag, whose handler gets a null body. The last column is the
// number of arguments taken after the name: with 1, begin_tagged reads "p-" before its body
// starts.
constexpr BlockRow kBlocks[] = {
    {"begin_list", each_row, "end_list", 0},
    {"begin_tagged", each_row, "end_tagged", 1},
    {"begin_outer", outer_rows, "end_outer", 0},
    {"dn_text", single, "", 1},
    {"display_log", single, "", 0},
};

struct Case {
  const char* what;
  std::string input;
  Rows rows;
  std::string expected;
};

TEST(TemplateBlocks, TableOfCases) {
  // The line break after ||begin_list|| belongs to the body and repeats with each row, while the
  // one after ||end_list|| is swallowed. That is why three rows show blank lines between items and
  // an empty table leaves "<ul>\n</ul>\n".
  const std::string list = "<ul>\n||begin_list||\n<li>||row||</li>\n||end_list||\n</ul>\n";
  const std::vector<Case> cases = {
      {"three rows", list, {{"begin_list", {"a", "b", "c"}}},
       "<ul>\n\n<li>a</li>\n\n<li>b</li>\n\n<li>c</li>\n</ul>\n"},
      {"empty table", list, {{"begin_list", {}}}, "<ul>\n</ul>\n"},
      {"names ignore case", "||BEGIN_LIST||[||row||]||End_List||", {{"begin_list", {"x"}}}, "[x]"},
      {"argument", "||begin_tagged||p-||(||row||)||end_tagged||", {{"begin_tagged", {"1", "2"}}},
       "(p-1)(p-2)"},
      {"nested blocks", "||begin_outer||<||begin_list||||outer||.||row|| ||end_list||>||end_outer||",
       {{"begin_list", {"a", "b"}}}, "<1.a 1.b ><2.a 2.b >"},
      {"conditions inside a body", "||begin_list||||ifequal||row||b||B||else||-||endif||||end_list||",
       {{"begin_list", {"a", "b"}}}, "-B"},
      {"skipped block never runs", "||ifdef||none||||begin_list||x||end_list||||endif||.",
       {{"begin_list", {"a"}}}, "."},
      {"single tag eats its line break", "a||dn_text||cn=x||\nb||display_log||\nc", {},
       "a<cn=x>b<->c"},
      {"unclosed block dropped with the page", "a||begin_list||body", {{"begin_list", {"1"}}}, "a"},
      {"body kept as written", "||begin_list||(||row||)||end_list||", {{"begin_list", {"q"}}}, "(q)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::expand_with(c.input, {}, {}, kBlocks, const_cast<Rows*>(&c.rows)).output,
              c.expected)
        << c.what;
  }
}

TEST(TemplateBlocks, WithoutATableBlockNamesAreVariables) {
  // The unset begin_list expands to nothing and end_list to its value, so the x between them is
  // plain text.
  EXPECT_EQ(testing::expand("[||begin_list||]x||end_list||", {{"end_list", "E"}}), "[]xE");
}

// Hostile nesting ends in a message on the page, never in a stack overflow.
TEST(TemplateBlocks, DeepNestingIsBounded) {
  std::string nested;
  const int depth = 20000;
  for (int i = 0; i < depth; ++i) nested += "||html_str||(";
  nested += "x";
  for (int i = 0; i < depth; ++i) nested += ")||";
  EXPECT_EQ(testing::expand(nested), "Template Error: tags nested too deeply.");
  std::string shallow = "||html_str||(||html_str||(<b>)||)||";
  // The inner call turns <b> into &lt;b&gt; and the outer one escapes those ampersands again,
  // which shows that ordinary nesting still works.
  EXPECT_EQ(testing::expand(shallow), "&amp;lt;b&amp;gt;");
}

}  // namespace
}  // namespace kestrune::web
