// The translation word list: pairs, refused lines, normal form and look-up.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/translations.h"
#include "tests/support/test_folder.h"

namespace kestrune::foundation {
namespace {

namespace fs = std::filesystem;

// Each test gets a new folder. load() writes the word list there, builds table_ from it and
// gathers the table's reports in errors_ and info_, so a test can check look-ups and messages
// alike.
class Translations : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::fresh_test_folder("kestrune_lang_");
  }
  void TearDown() override { fs::remove_all(dir_); }

  TranslationTable& load(const std::string& text) {
    // The unnamed stream closes at the end of this statement, so the text is written out before
    // load() reads it; binary mode keeps \r\n as given.
    std::ofstream(dir_ / "words.txt", std::ios::binary) << text;
    table_ = std::make_unique<TranslationTable>(
        [this](std::string_view m) { errors_.emplace_back(m); },
        [this](std::string_view m) { info_.emplace_back(m); });
    EXPECT_TRUE(table_->load(dir_.string(), "words.txt"));
    return *table_;
  }

  fs::path dir_;
  std::unique_ptr<TranslationTable> table_;
  std::vector<std::string> errors_;
  std::vector<std::string> info_;
};

TEST_F(Translations, WordList) {
  TranslationTable& t = load(
      "# French\r\n"
      "Save\r\n"
      "Translation: Enregistrer\r\n"
      "\n"
      "Hello %s, %d new\n"
      "Translation of:   Bonjour %s, %d nouveaux\n"
      "Width %-10s %5.2f %ld\n"
      "Translation: Largeur %s %f %ld\n"
      "Orphan key\n"
      "Next key read as a partner\n"
      "Delete\n"
      "Translation:Supprimer\n"
      "Colour\n"
      "Translation: first\n"
      "COLOUR\n"
      "Translation: second\n"
      "\xc3\xa9t\xc3\xa9\n"
      "Translation: summer\n");
  EXPECT_EQ(t.translate("Save"), "Enregistrer");
  EXPECT_EQ(t.translate("Delete"), "Supprimer");
  // A stored translation is in normal form: its bare %s becomes %.200s, while %d stays. The spaces
  // after "Translation of:" are dropped.
  EXPECT_EQ(t.translate("Hello %s, %d new"), "Bonjour %.200s, %d nouveaux");
  // Width and precision may differ between the two lines: %-10s pairs with %s and %5.2f with %f.
  EXPECT_EQ(t.translate("Width %-10s %5.2f %ld"), "Largeur %.200s %f %ld");
  // The orphan's partner did not begin "Translation": both lines dropped.
  EXPECT_EQ(t.translate("Orphan key"), "Orphan key");
  EXPECT_EQ(t.translate("Next key read as a partner"), "Next key read as a partner");
  // The last match without case, unless one matches exactly.
  EXPECT_EQ(t.translate("colour"), "second");
  EXPECT_EQ(t.translate("Colour"), "first");
  EXPECT_EQ(t.translate("\xc3\xa9t\xc3\xa9"), "\xc3\xa9t\xc3\xa9");  // high first byte
  EXPECT_EQ(t.translate("Unknown"), "Unknown");
  EXPECT_EQ(info_.back(), "LANG: No Translation Located: {Unknown}");
  EXPECT_TRUE(errors_.empty());
}

TEST_F(Translations, ConversionsMustMatch) {
  TranslationTable& t = load(
      "Deleted %d entries\n"
      "Translation: %s entries deleted\n"
      "Count %d\n"
      "Translation: Count %d%n\n"
      "Written %n\n"
      "Translation: Written\n"
      "Two %s %d\n"
      "Translation: Two %d %s\n"
      "Kept %i%%\n"
      "Translation: Kept %d%% here\n"
      "Star %*d\n"
      "Translation: Star %d\n");
  // A refused pair leaves its key untranslated. Here %d meets %s, %n stands in one line or the
  // other, the order is swapped, or %*d takes one argument more than %d. "Kept" passes because %i
  // counts as %d and %% takes no argument.
  for (const char* refused : {"Deleted %d entries", "Count %d", "Written %n", "Two %s %d", "Star %*d"})
    EXPECT_EQ(t.translate(refused), refused) << refused;
  EXPECT_EQ(t.translate("Kept %i%%"), "Kept %d%% here");
  ASSERT_EQ(errors_.size(), 5u);
  EXPECT_EQ(errors_[0], "LANG: Refused translation of {Deleted %d entries}: its conversions differ "
                        "from the text's");
  EXPECT_EQ(errors_[1], "LANG: Refused translation of {Count %d}: %n is not allowed");
}

TEST_F(Translations, NormalFormAndConversions) {
  EXPECT_EQ(translation_normal_form("a %s b %d %% %"), "a %.200s b %d %% %");
  // ESC $ B opens a two-byte JIS run, where a % is half of a character and is doubled to print as
  // itself; after ESC ( B the text is ASCII again and %s gets its limit.
  EXPECT_EQ(translation_normal_form("\x1b$B%s\x1b(B%s"), "\x1b$B%%s\x1b(B%.200s");
  EXPECT_EQ(translation_normal_form(std::string(6000, 'x')).size(), 5118u);
  std::string signature;
  EXPECT_TRUE(printf_conversions("%-5.3s %lld %% %*x %i", signature));
  // Flags, width and precision fall away, while the length and * stay: %-5.3s gives "s,", %lld
  // "lld,", %% nothing, %*x "*x," and %i "d,".
  EXPECT_EQ(signature, "s,lld,*x,d,");
  EXPECT_FALSE(printf_conversions("%5n", signature));
}

TEST_F(Translations, WithoutAWordList) {
  TranslationTable empty;
  EXPECT_FALSE(empty.loaded());
  // With no list the key comes back untouched, so %s does not become %.200s.
  EXPECT_EQ(empty.translate("Save %s"), "Save %s");
  TranslationTable missing([](std::string_view) {}, [](std::string_view) {});
  EXPECT_FALSE(missing.load(dir_.string(), "nosuch.txt"));
  EXPECT_EQ(missing.translate("Save"), "Save");
  EXPECT_EQ(lang_get("Anything"), "Anything");  // the default current table
}

TEST_F(Translations, CurrentTableServesTemplates) {
  load("Save\nTranslation: Sichern\n");
  lang_make_current(std::shared_ptr<const TranslationTable>(std::move(table_)));
  EXPECT_EQ(lang_get("Save"), "Sichern");
  // The current table outlives the test and its callbacks point into this fixture, so it must be
  // dropped before the fixture goes.
  lang_make_current(nullptr);
  EXPECT_EQ(lang_get("Save"), "Save");
}

}  // namespace
}  // namespace kestrune::foundation
