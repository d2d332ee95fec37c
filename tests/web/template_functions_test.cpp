// Every built-in function over small fixtures: input text, variables and the
// exact bytes written.
#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/date_time.h"
#include "foundation/translations.h"
#include "template_fixture.h"
#include "web/template/template_functions.h"

namespace kestrune::web {
namespace {

using testing::expand;
using testing::Pairs;
using testing::run_cases;

// Looking up each row's name must lead back to the same row. Two rows sharing a name would fail,
// because one lookup cannot return both indexes. The count has to be changed together with the
// table.
TEST(TemplateFunctions, TableHasEveryFunctionOnce) {
  EXPECT_EQ(function_count(), 45u);
  for (std::size_t row = 0; row < function_count(); ++row) {
    const std::string name(function_row(static_cast<int>(row)).name);
    EXPECT_EQ(find_function(name), static_cast<int>(row)) << name;
  }
  EXPECT_EQ(find_function("Wml_Br_Line"), find_function("wml_br_line"));
  EXPECT_EQ(find_function("nosuch"), -1);
  EXPECT_EQ(find_function(""), -1);
}

// Each case gets its own engine and variables, so a define in one row cannot affect another. In
// the build case ||b|| is x, which makes the name "ax", and the value of that variable is printed.
// For divide, each character becomes an image named after its code in three digits: "42" gives 052
// and 050, and the byte 0xe9 read as a signed char gives -23.
TEST(TemplateFunctions, VariablesAndText) {
  run_cases({
      {"define then use", "||define||Greeting||hi||||greeting||", {}, "hi"},
      {"define takes a variable's value", "||define||copy||x||||copy||", {{"x", "v"}}, "v"},
      {"define replaces", "||define||x||2||||x||", {{"x", "1"}}, "2"},
      {"undef by pattern", "||undef||na*||[||name||]", {{"name", "v"}}, "[]"},
      {"string length", "||string||x||,||string||none||", {{"x", "abcd"}}, "4,0"},
      {"build", "||build(a||b||)||", {{"b", "x"}, {"ax", "found"}}, "found"},
      {"build of nothing", "[||build(missing)||]", {}, "[]"},
      {"black_sheep", "||black_sheep||", {}, "have you any wool"},
      {"is_checked true", "||is_checked||x||", {{"x", "on"}}, "checked"},
      {"is_checked literal", "||is_checked||1||", {}, "checked"},
      {"is_checked false", "[||is_checked||x||]", {{"x", "off"}}, "[]"},
      {"divide", "||divide||/img/d||n||", {{"n", "42"}},
       "<img border=\"0\" src=\"/img/d052.gif\"><img border=\"0\" src=\"/img/d050.gif\">"},
      {"divide of a high byte is signed", "||divide||p||n||", {{"n", "\xe9"}},
       "<img border=\"0\" src=\"p-23.gif\">"},
      {"add with k", "||add||10k||5||", {}, "15k"},
      {"add of variables", "||add||a||b||", {{"a", "2"}, {"b", "-7"}}, "-5"},
      {"sub", "||sub||10||15||,||sub||3K||1||", {}, "-5,2k"},
      {"add of text", "||add||x||y||", {}, "0"},
  });
  // The variable is set for the whole process, hence a name nothing else is likely to use. The
  // second name must stay unset for the empty brackets to hold.
  setenv("KESTRUNE_TEMPLATE_TEST", "from env", 1);
  run_cases({{"env", "||env||KESTRUNE_TEMPLATE_TEST||[||env||KESTRUNE_UNSET_VARIABLE||]", {},
              "from env[]"}});
}

// Counts apply to the text before it is escaped, so chop to 2 of a"bcd gives a&#34;. With a limit
// of 10, lchop goes back to the last space and writes "hello big...", but "a abcdefghijk" with 8
// is cut inside the word, as going back would leave only "a". In "a&lt;bcdefghi" the entity counts
// as one character, which makes exactly 10, so nothing is cut. The escape sequences around
// double-byte text count as nothing, and a cut between them must still write the closing one.
TEST(TemplateFunctions, Cutting) {
  run_cases({
      {"chop longer", "||chop||t||3||", {{"t", "abcdef"}}, "abc"},
      {"chop shorter", "||chop||t||30||", {{"t", "a<b\n"}}, "a&lt;b"},
      {"chop count from a variable", "||chop||t||n||", {{"t", "abcdef"}, {"n", "2"}}, "ab"},
      {"chop missing variable", "[||chop||none||3||]", {}, "[]"},
      {"chop negative", "[||chop||t||-2||]", {{"t", "abc"}}, "[]"},
      {"chop_str", "||chop_str||a\"bcd||2||", {}, "a&#34;"},
      {"lchop fits", "||lchop||t||20||", {{"t", "short"}}, "short"},
      {"lchop at a word", "||lchop||t||10||", {{"t", "hello big world"}}, "hello big..."},
      {"lchop long word cut hard", "||lchop||t||8||", {{"t", "a abcdefghijk"}}, "a abcdef..."},
      {"lchop entity counts once", "||lchop||t||10||", {{"t", "a&lt;bcdefghi"}}, "a&amp;lt;bcdefghi"},
      {"lchop negative: word, no dots", "||lchop||t||-10||", {{"t", "hello big world"}},
       "hello big"},
      {"lchop hard cut after an entity", "||lchop||t||4||", {{"t", "&lt;abcdefgh"}},
       "&amp;lt;abc..."},
      {"lchop double-byte pairs count once", "||lchop||t||5||",
       {{"t", "\x1b$BABCDEFGH\x1b(B tail words"}}, "\x1b$BABCDEFGH\x1b(B..."},
      {"lchop inside a double-byte run closes it", "||lchop||t||2||",
       {{"t", "\x1b$BABCDEFGH\x1b(B"}}, "\x1b$BABCD\x1b(B..."},
      {"lchop_str", "||lchop_str||hello big world||10||", {}, "hello big..."},
      {"lchop_str negative count", "||lchop_str||hello||-3||", {}, "..."},
  });
}

TEST(TemplateFunctions, Escapes) {
  // One value with every character the HTML escapes treat differently, plus a line break:
  // html_text drops the break and html_line keeps it.
  const Pairs v = {{"x", "a<b>&\"c' d\r\ne"}};
  // java_text writes the underscore itself as _5f, since an underscore starts its escapes.
  // href_text leaves the slash alone. wysiwyg escapes plain text and puts <br> at line breaks, but
  // a value that is already an HTML document only gets its quotes and breaks escaped for a script
  // string. In wml_text the dollar sign is doubled, because WML uses a single one to start a
  // variable, and an entity already present, such as &lt;, is not escaped twice.
  run_cases({
      {"html_text", "||html_text||x||", v, "a&lt;b&gt;&amp;&#34;c&#39; de"},
      {"html_line", "||html_line||x||", v, "a&lt;b&gt;&amp;&#34;c&#39; d\r\ne"},
      {"html_str as written", "||html_str||<x>||", v, "&lt;x&gt;"},
      {"html_text of a literal", "||html_text||<i>||", {}, "&lt;i&gt;"},
      {"message_text", "||message_text||x||", {{"x", "a\\b\"c'\nd"}}, "a\\\\b\\\"c\\'\\nd"},
      {"java_text", "||java_text||x||", {{"x", "a b.c_d\n"}}, "a_20b_2ec_5fd_0a"},
      {"href_text", "||href_text||x||", {{"x", "a b&c/d"}}, "a%20b%26c/d"},
      {"href_text drops escape bytes", "||href_text||x||", {{"x", "\x1b<a b\x1b"}}, "%3Ca%20b"},
      {"wysiwyg text", "||wysiwyg||x||", {{"x", "a<b\r\nc"}}, "a&lt;b\\n<br>c"},
      {"wysiwyg document", "||wysiwyg||x||", {{"x", "<HTML>\"a\"\r\n</html>"}},
       "<HTML>\\\"a\\\"\\n</html>"},
      {"wml_text", "||wml_text||x||", {{"x", "a&b &lt; \"$'{|}\x01\n"}},
       "a&amp;b &lt; &quot;$$&apos;&#123;&#124;&#125;#"},
      {"wml_line keeps breaks", "||wml_line||x||", {{"x", "a\nb"}}, "a\nb"},
      {"wml_br_text", "||wml_br_text||x||", {{"x", "<pre>a<br>b</pre>\n"}}, "a<br/>b"},
      {"wml_br_line", "||wml_br_line||x||", {{"x", "a<br>\nb"}}, "a<br/>\nb"},
      {"wml_str as written", "||wml_str||x&y||", {}, "x&amp;y"},
  });
}

// In these patterns lower-case mm is the month and upper-case MM the minutes, so
// 2007-01-05T19:32:21 becomes 20070105193221. A missing pattern variable selects the RFC 822 form,
// and a date that can't be read is shown escaped.
TEST(TemplateFunctions, Dates) {
  run_cases({
      {"cvt_date with pattern", "||cvt_date||d||p||",
       {{"d", "2007-01-05T19:32:21"}, {"p", "yyyymmddHHMMSS"}}, "20070105193221"},
      {"cvt_date RFC 822", "||cvt_date||d||none||", {{"d", "2007-01-05T19:32:21"}},
       "Fri, 05 Jan 2007 19:32:21 GMT"},
      {"cvt_date unreadable shown as it is", "||cvt_date||d||p||", {{"d", "<soon>"}, {"p", "yyyy"}},
       "&lt;soon&gt;"},
  });
  // Rebuilds by hand what the two variables ask for: time_offset moves the instant by 3600
  // seconds, and timezone +0200 sets the offset to 7200 seconds.
  foundation::TimeRecord now = foundation::time_now();
  now.instant += 3600;
  now.offset = 7200;
  const std::string expected = foundation::time_format(now, "yyyy-mm-dd HH");
  const std::string shown =
      expand("||date_today||p||", {{"p", "yyyy-mm-dd HH"}, {"timezone", "+0200"}, {"time_offset", "3600"}});
  // Taken an instant apart; only an hour boundary in between could differ.
  if (shown != expected) {
    foundation::TimeRecord later = foundation::time_now();
    later.instant += 3600;
    later.offset = 7200;
    // Compares only the ten characters of the date, since the hour is what may have changed.
    EXPECT_EQ(shown.substr(0, 10), foundation::time_format(later, "yyyy-mm-dd"));
  }
  EXPECT_NE(expand("||date_today||none||").find(" GMT"), std::string::npos);
}

TEST(TemplateFunctions, TranslationsFromAWordList) {
  const std::string dir = ::testing::TempDir();
  {
    std::FILE* file = std::fopen((dir + "/template_words.txt").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    // The source text stands on one line and its translation on the next, after "Translation: ".
    // The angle brackets show that the translated text is escaped too. The file is closed before
    // the table loads it, so that buffered text has reached the disk.
    std::fputs("Save\nTranslation: Sichern <jetzt>\n", file);
    std::fclose(file);
  }
  auto table = std::make_shared<foundation::TranslationTable>([](std::string_view) {},
                                                              [](std::string_view) {});
  ASSERT_TRUE(table->load(dir, "template_words.txt"));
  foundation::lang_make_current(table);
  run_cases({
      {"lang_str", "||lang_str||Save||", {}, "Sichern &lt;jetzt&gt;"},
      {"lang", "||lang||x||", {{"x", "Save"}}, "Sichern &lt;jetzt&gt;"},
      {"untranslated", "||lang_str||Other||", {}, "Other"},
  });
  // Takes the table out again, because the next test expects that no word list is in use.
  foundation::lang_make_current(nullptr);
}

// A missing variable gives an empty text, and the line break at the end of "Cancel\n" is dropped.
TEST(TemplateFunctions, Translations) {
  // With no word list loaded every text is its own translation, escaped.
  run_cases({
      {"lang of a variable", "||lang||x||", {{"x", "Save <now>"}}, "Save &lt;now&gt;"},
      {"lang of a missing variable", "[||lang||none||]", {}, "[]"},
      {"lang_str", "||lang_str||Cancel\n||", {}, "Cancel"},
  });
}

}  // namespace
}  // namespace kestrune::web
