// The tag reader and the condition levels over small fixtures: every tag
// form, the layout rules, literal and broken tags, conditions and nesting.
#include <gtest/gtest.h>

#include "template_fixture.h"

namespace kestrune::web {
namespace {

using testing::expand;
using testing::Pairs;
using testing::run_cases;

// Hands small templates to run_cases as rows of a label, the template text, the variables it may
// read and the page text expected back. The first test covers the tag syntax and line breaks, the
// second the condition functions and what they skip.
TEST(TemplateTags, TagForms) {
  // In the row with functions in a group, add turns 2 and 3 into 5, the literal k follows, define
  // stores 5k in v and the last tag prints it. A function tag swallows one line break directly
  // behind it, while a variable tag keeps its own. A malformed tag comes out as written, but a
  // function still waiting for arguments at the end of the text is dropped together with them.
  run_cases({
      {"plain text passes", "<p>(a) | b</p>\n", {}, "<p>(a) | b</p>\n"},
      {"variable", "a||name||b", {{"name", "X"}}, "aXb"},
      {"missing variable writes nothing", "a||Name||b", {{"name", "X"}}, "ab"},
      {"variable names are exact", "||NAME||", {{"name", "X"}}, ""},
      {"bars then blank are literal", "a || b ||\tc", {}, "a || b ||\tc"},
      {"literal bars before a tag", "x || y||name||", {{"name", "1"}}, "x || y1"},
      {"function names ignore case", "||BLACK_SHEEP||", {}, "have you any wool"},
      {"one-token arguments", "||ifequal||a||A||yes||endif||", {}, "yes"},
      {"group argument", "||ifequal||(||x||)||7||same||endif||", {{"x", "7"}}, "same"},
      {"nested group", "||html_str||(a(b)c)||", {}, "a(b)c"},
      {"group with functions", "||define||v||(||add||2||3||k)||||v||", {}, "5k"},
      {"empty argument", "||define||e||||[||e||]", {}, "[]"},
      {"variable line break kept", "||name||\nz", {{"name", "v"}}, "v\nz"},
      {"function eats its line break", "||black_sheep||\nz", {}, "have you any woolz"},
      {"only one line break eaten", "||black_sheep||\n\nz", {}, "have you any wool\nz"},
      {"blank before break keeps it", "||black_sheep|| \nz", {}, "have you any wool \nz"},
      {"broken tag written as text", "a||name(x)|| b", {{"name", "v"}}, "a||name(x)|| b"},
      {"broken argument list as text", "||ifequal||a (b", {}, "||ifequal||a (b"},
      {"tag open at the end is dropped", "a||ifequal||b", {}, "a"},
      {"tag across lines", "||ifequal||a\n||a\n||T||endif||", {}, "T"},
      {"a function tag writes nothing of itself", "||DEFINE||x||1||", {}, ""},
      {"nameless tag", "a||||b", {}, "ab"},
      {"build names a variable", "||build(na||suffix||)||!", {{"name", "V"}, {"suffix", "me"}}, "V!"},
      {"text after build reaches the page", "||build(x)||\nafter", {{"x", "1"}}, "1after"},
      {"long lines are not cut", std::string(3000, 'a') + "||name||" + std::string(3000, 'b'),
       {{"name", "|"}}, std::string(3000, 'a') + "|" + std::string(3000, 'b')},
  });
}

// 9 below 10 and 12 above 3 hold as numbers; compared as text both would fail. 5 against 5abc
// takes the else branch, so leading digits count and the two are equal.
TEST(TemplateTags, Conditions) {
  // The breaks behind ifdef, else and endif vanish, while those behind the chosen word and end
  // stay. The first row sets x to empty text, which still counts as defined.
  const std::string ifdef_lines = "||ifdef||x||\nyes\n||else||\nno\n||endif||\nend\n";
  // Of the four bars in a row, two close the ifdef tag and two open else, so the first branch is
  // empty.
  const std::string adjacent = "||ifdef||x||||else||no||endif||";
  // In the row nested in a false branch x is set, yet the inner block stays silent and keeps its
  // own else and endif, so the outer else writes E. The skipped define leaves z unset, hence the
  // empty brackets.
  run_cases({
      {"ifdef true, own lines", ifdef_lines, {{"x", ""}}, "yes\nend\n"},
      {"ifdef false, own lines", ifdef_lines, {}, "no\nend\n"},
      {"ifdef then else adjacent", adjacent, {{"x", "1"}}, ""},
      {"ifdef then else adjacent, false", adjacent, {}, "no"},
      {"ifndef", "||ifndef||x||A||else||B||endif||", {}, "A"},
      {"ifempty missing", "||ifempty||x||A||endif||", {}, "A"},
      {"ifempty empty", "||ifempty||x||A||endif||", {{"x", ""}}, "A"},
      {"ifempty full", "||ifempty||x||A||endif||", {{"x", "1"}}, ""},
      {"ifnempty", "||ifnempty||x||A||endif||", {{"x", "1"}}, "A"},
      {"ifinstr without case", "||ifinstr||x||WOR||A||endif||", {{"x", "hello world"}}, "A"},
      {"ifinstr absent", "||ifinstr||x||zz||A||else||B||endif||", {{"x", "abc"}}, "B"},
      {"ifequal without case", "||ifequal||x||YES||A||endif||", {{"x", "yes"}}, "A"},
      {"ifnequal", "||ifnequal||a||b||A||endif||", {}, "A"},
      {"iflower numbers", "||iflower||9||10||A||endif||", {}, "A"},
      {"iflower equal numbers", "||iflower||5||5abc||A||else||B||endif||", {}, "B"},
      {"ifgreater text", "||ifgreater||b||a||A||endif||", {}, "A"},
      {"ifgreater numbers", "||ifgreater||x||3||A||endif||", {{"x", "12"}}, "A"},
      {"nested inside false branch",
       "||ifdef||no||[||ifdef||x||a||else||b||endif||]||else||E||endif||", {{"x", "1"}}, "E"},
      {"nested both true", "||ifdef||x||[||ifndef||y||in||endif||]||endif||", {{"x", "1"}}, "[in]"},
      {"functions do not run when skipped", "||ifdef||no||||define||z||1||||endif||[||z||]", {},
       "[]"},
      {"stray endif and else", "a||endif||b||else||c", {}, "abc"},
      {"unclosed condition skips the rest", "||ifdef||no||gone", {}, ""},
  });
}

}  // namespace
}  // namespace kestrune::web
