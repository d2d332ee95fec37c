// Translation word list: pairs of lines (the text, then "Translation:" and
// the text in the other language) in 27 buckets chosen by the first letter.
#include "foundation/translations.h"

#include <mutex>

#include "foundation/file_utils.h"
#include "foundation/log.h"
#include "foundation/strings.h"

namespace kestrune::foundation {

namespace {

// Reads pairs of texts from a language file and looks up translations by a normal form of the
// text. load splits the file and passes each pair to add, which normalises both sides, compares
// their printf conversions and files the record by the key's first byte. translate normalises its
// argument in the same way and searches that one bucket, giving back the original text on a miss.
// lang_make_current swaps the whole shared table under a mutex; the table's own methods take no
// lock, so it has to be filled before it is published.
constexpr std::size_t kNormalFormLimit = 5118;
constexpr char kEscape = 27;

bool begins_ignore_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         compare_bounded_ignore_case(text, prefix, prefix.size()) == 0;
}

bool is_translation_line(std::string_view line) {
  return begins_ignore_case(line, "Translation of:") || begins_ignore_case(line, "Translation:");
}

// The returned views point into the argument, which must outlive them. A newline at the end adds
// no empty line, but one in the middle does: "a\n\nb" gives three lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

// Keys and lookups both pass through here, so a rule changed here applies to both. Just a bare
// "%s" is bounded: "%s has %5s" becomes "%.200s has %5s".
std::string translation_normal_form(std::string_view text) {
  std::string out;
  bool double_byte = false;
  for (std::size_t i = 0; i < text.size() && out.size() < kNormalFormLimit; ++i) {
    const char c = text[i];
    if (c == kEscape) {
      double_byte = !double_byte;
      out.push_back(c);
    } else if (c == '%' && double_byte) {
      // Between two escape characters a percent byte is part of the text, not the start of a
      // conversion, so it is doubled to print as itself.
      out += "%%";
    } else if (c == '%' && i + 1 < text.size()) {
      // Bounded string arguments: a translated format never prints more than
      // 200 characters of one.
      if (text[i + 1] == 's') out += "%.200s";
      else out.append(text.substr(i, 2));
      // The character after the percent is used up as well, so the second half of "%%" cannot
      // start a conversion and "%%s" stays as it is.
      ++i;
    } else {
      out.push_back(c);
    }
  }
  // The loop tests the length before appending up to six characters, so the result can pass the
  // limit by five.
  if (out.size() > kNormalFormLimit) out.resize(kNormalFormLimit);
  return out;
}

// Lists the arguments a format reads, so two formats can be compared as strings: "%-5d of %.200s"
// gives "d,s," and "%*ld" gives "*ld,". On false the signature is incomplete.
bool printf_conversions(std::string_view text, std::string& signature) {
  signature.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    std::size_t at = i + 1;
    if (at < text.size() && text[at] == '%') {
      i = at;
      continue;
    }
    std::string conversion;
    // Flags do not change which argument is read, so they are left out. A space counts as a flag,
    // so "50% off" records an "o" conversion.
    while (at < text.size() && std::string_view("-+ #0'").find(text[at]) != std::string_view::npos)
      ++at;
    for (int part = 0; part < 2; ++part) {  // width, then precision
      if (part == 1) {
        if (at >= text.size() || text[at] != '.') break;
        ++at;
      }
      // A star reads an int argument of its own and so has to appear in the signature, unlike
      // digits.
      if (at < text.size() && text[at] == '*') {
        conversion.push_back('*');
        ++at;
      }
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    }
    while (at < text.size() && std::string_view("hlLqjzt").find(text[at]) != std::string_view::npos)
      conversion.push_back(text[at++]);
    if (at >= text.size()) break;  // a "%" at the end prints itself
    const char letter = text[at];
    if (letter == 'n') return false;
    // In printf "%i" and "%d" read the same argument, so they are recorded alike.
    conversion.push_back(letter == 'i' ? 'd' : letter);
    signature += conversion;
    signature.push_back(',');
    i = at;
  }
  return true;
}

TranslationTable::TranslationTable(TranslationLogger error, TranslationLogger info)
    : error_(std::move(error)), info_(std::move(info)) {}

void TranslationTable::info(std::string_view message) const {
  const std::string line = "LANG: " + std::string(message);
  if (info_) info_(line);
  else log_debug("%s", line.c_str());
}

void TranslationTable::error(std::string_view message) const {
  const std::string line = "LANG: " + std::string(message);
  if (error_) error_(line);
  else log_error("%s", line.c_str());
}

// Letters share a bucket whatever their case, "a" and "A" both giving 1, because translate falls
// back to a match that ignores case. Other ASCII bytes are spread by remainder, so "1" (49) lands
// in 22 among the letters, and an empty text gives 0. A first byte of 128 or more has no bucket.
int TranslationTable::bucket_of(std::string_view text) {
  const auto c = static_cast<unsigned char>(text.empty() ? 0 : text[0]);
  if (c >= 'a' && c <= 'z') return c - 'a' + 1;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 1;
  if (c >= 128) return -1;
  return c % 27;
}

std::size_t TranslationTable::size() const {
  std::size_t count = 0;
  for (const auto& bucket : buckets_) count += bucket.size();
  return count;
}

void TranslationTable::add(std::string_view key, std::string_view translation) {
  std::string normal_key = translation_normal_form(key);
  std::string normal_translation = translation_normal_form(translation);
  std::string key_conversions;
  std::string translation_conversions;
  // Callers use translations as formats with the key's arguments: a
  // translation with other conversions, or one that writes through %n,
  // would read or write memory the caller never passed.
  if (!printf_conversions(normal_key, key_conversions) ||
      !printf_conversions(normal_translation, translation_conversions)) {
    error(string_format("Refused translation of {%s}: %%n is not allowed", normal_key.c_str()));
    return;
  }
  // Number, order and type must all agree: "%s %d" gives "s,d," and "%d %s" gives "d,s,", so that
  // pair is refused.
  if (key_conversions != translation_conversions) {
    error(string_format("Refused translation of {%s}: its conversions differ from the text's",
                        normal_key.c_str()));
    return;
  }
  // The bucket is worked out before normal_key is moved into the record.
  const int bucket = bucket_of(normal_key);
  if (bucket < 0) return;
  buckets_[bucket].push_back(Record{std::move(normal_key), std::move(normal_translation)});
}

bool TranslationTable::load(std::string_view directory, std::string_view file_name) {
  for (auto& bucket : buckets_) bucket.clear();
  loaded_ = true;
  const std::string path = path_join(directory, file_name);
  if (path.empty()) return false;
  std::string contents;
  if (!read_file(path, contents)) {
    info(string_format("Could not open language file {%s}", path.c_str()));
    // With the flag down, translate returns texts at once, without a search or a line for each
    // miss.
    loaded_ = false;
    return false;
  }
  const std::vector<std::string_view> lines = split_lines(contents);
  int pairs = 0;
  for (std::size_t i = 0; i < lines.size();) {
    const std::string_view key = lines[i++];
    // Skipping uses up a single line, so blank lines, comments and stray translation lines may
    // stand between pairs.
    if (key.empty() || key.front() == '#' || is_translation_line(key)) continue;
    if (i >= lines.size()) break;
    const std::string_view partner = lines[i++];
    if (partner.empty() || !is_translation_line(partner)) continue;
    // is_translation_line has made sure of a colon. Cutting at the first one keeps later colons in
    // the text: "Translation: Note: x" gives "Note: x".
    std::string_view translation = partner.substr(partner.find(':') + 1);
    while (!translation.empty() && (translation.front() == ' ' || translation.front() == '\t'))
      translation.remove_prefix(1);
    add(key, translation);
    // Pairs that add refuses are counted too, so the number logged can be higher than size().
    ++pairs;
  }
  info(string_format("%d Translations located", pairs));
  return true;
}

std::string TranslationTable::translate(std::string_view text) const {
  if (!loaded_) return std::string(text);
  const std::string normal = translation_normal_form(text);
  const int bucket = bucket_of(normal);
  const Record* found = nullptr;
  if (bucket >= 0) {
    for (const Record& record : buckets_[bucket]) {
      // An exact match wins at once. Otherwise the last record that differs just in case is used:
      // with keys "Name" and "NAME", "name" gets the translation of "NAME".
      if (record.key == normal) return record.translation;
      if (equals_ignore_case(record.key, normal)) found = &record;
    }
  }
  if (found != nullptr) return found->translation;
  info(string_format("No Translation Located: {%s}", normal.c_str()));
  // The caller's own text is returned, not the normal form, so its "%s" is not turned into
  // "%.200s".
  return std::string(text);
}

namespace {

std::mutex current_mutex;

// Callers must hold current_mutex while they use the returned reference.
std::shared_ptr<const TranslationTable>& current_slot() {
  static std::shared_ptr<const TranslationTable> table = std::make_shared<TranslationTable>();
  return table;
}

}  // namespace

void lang_make_current(std::shared_ptr<const TranslationTable> table) {
  // An empty table stands in for null, so lang_current has a table to return and lang_get needs no
  // check.
  if (!table) table = std::make_shared<TranslationTable>();
  std::lock_guard<std::mutex> lock(current_mutex);
  current_slot() = std::move(table);
}

std::shared_ptr<const TranslationTable> lang_current() {
  std::lock_guard<std::mutex> lock(current_mutex);
  return current_slot();
}

// The temporary shared_ptr keeps this table alive until translate has returned its copy, even if
// another thread swaps the current one meanwhile.
std::string lang_get(std::string_view text) { return lang_current()->translate(text); }

}  // namespace kestrune::foundation
