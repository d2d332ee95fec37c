// The translation word list: fixed texts of the web pages in another
// language, loaded once at start-up from the file named by `lang_file` and
// only read afterwards. The one idea: keys, translations and looked-up texts
// all pass through one normal form ("%s" becomes "%.200s"), and a
// translation whose printf conversions differ from its key's (or that holds
// %n) is refused at load, so a translated text is always as safe to use as a
// format as the program's own text.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::foundation {

// Receives one message, already prefixed "LANG: ".
using TranslationLogger = std::function<void(std::string_view message)>;

// "%s" becomes "%.200s"; between escape bytes (27, toggling) "%" becomes
// "%%"; at most 5118 bytes are kept.
std::string translation_normal_form(std::string_view text);
// The printf conversions of a text, each as its "*" count, length modifier
// and conversion letter ("i" read as "d"); flags, widths and precisions do
// not matter. False when the text holds %n.
bool printf_conversions(std::string_view text, std::string& signature);

class TranslationTable {
 public:
  // Without loggers the messages go to the main log (errors at level 0,
  // information at level 2).
  explicit TranslationTable(TranslationLogger error = nullptr, TranslationLogger info = nullptr);
  TranslationTable(const TranslationTable&) = delete;
  TranslationTable& operator=(const TranslationTable&) = delete;

  // Reads `directory`/`file_name`; false when it cannot be opened (the
  // table is then empty and translates every text to itself).
  bool load(std::string_view directory, std::string_view file_name);
  // The translation of `text`, or the text itself.
  std::string translate(std::string_view text) const;
  bool loaded() const { return loaded_; }
  std::size_t size() const;

 private:
  struct Record {
    std::string key;
    std::string translation;
  };
  static int bucket_of(std::string_view text);
  void info(std::string_view message) const;
  void error(std::string_view message) const;
  void add(std::string_view key, std::string_view translation);

  TranslationLogger error_;
  TranslationLogger info_;
  bool loaded_ = false;
  std::array<std::vector<Record>, 27> buckets_;
};

// The table the template functions use. Until start-up makes one current an
// empty table answers, so every text translates to itself.
void lang_make_current(std::shared_ptr<const TranslationTable> table);
std::shared_ptr<const TranslationTable> lang_current();
// translate() of the current table: `lang_get` of the templates.
std::string lang_get(std::string_view text);

}  // namespace kestrune::foundation
