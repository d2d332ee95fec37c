// Change file names and contents; see change_file.h.
#include "replication/change_file.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <tuple>

#include "foundation/strings.h"
#include "replication/change_file_format.h"

namespace kestrune::replication {
namespace {

// Empty text is refused explicitly because all_of is true for an empty range.
bool all_digits(std::string_view text, std::size_t most) {
  if (text.empty() || text.size() > most) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Checks nothing itself: callers first pass the text through all_digits, since any other character
// would be added in as a wrong digit value.
std::int64_t digits_value(std::string_view text) {
  std::int64_t value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// True for empty text; the caller's minimum length rules that case out.
bool alphanumeric(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// The decimal size field: digits only, within the largest file accepted.
std::optional<std::int64_t> read_size(std::string_view field) {
  // Twelve digits fit easily in 64 bits, so the value is exact when compared with the limit.
  // Leading zeros are accepted.
  if (!all_digits(field, 12)) return std::nullopt;
  std::int64_t size = digits_value(field);
  if (size > change_file::kMaxFileSize) return std::nullopt;
  return size;
}

}  // namespace

// A tag becomes a directory name below the base directory, beside the incoming one, so "in" is
// refused in any case. The character set leaves out separators and dots, so a tag stays one path
// component, and underscores, so it cannot contain the name marker.
bool valid_tag(std::string_view tag) {
  if (tag.empty() || tag.size() > change_file::kTagMax) return false;
  if (foundation::equals_ignore_case(tag, change_file::kIncomingDirectory)) return false;
  return std::all_of(tag.begin(), tag.end(), [](unsigned char c) { return std::isalnum(c) != 0 || c == '-'; });
}

bool valid_hour(std::string_view hour) { return all_digits(hour, change_file::kHourMaxDigits); }

std::string change_file_base_name(std::string_view tag, JournalMillis when, std::uint64_t sequence) {
  // For when = 7265042 the whole seconds are 7265, which is hour 2 and second 65. With tag "a" and
  // sequence 7 the name is "65.42_a_mirror_000007". The milliseconds are not padded: 42 is a
  // number, not a decimal fraction.
  std::int64_t seconds = when / 1000;
  char head[64];
  std::snprintf(head, sizeof head, "%lld.%lld_", static_cast<long long>(seconds % 3600),
                static_cast<long long>(when % 1000));
  char number[32];
  // The width is a minimum, so a sequence of more than six digits is written whole.
  std::snprintf(number, sizeof number, "%0*llu", change_file::kSequenceDigits,
                static_cast<unsigned long long>(sequence));
  return std::string(head) + std::string(tag) + change_file::kNameMarker + number;
}

// Gives the part of the time that change_file_base_name leaves out; both are needed to recover the
// instant.
std::string change_file_hour(JournalMillis when) { return std::to_string(when / 1000 / 3600); }

std::optional<ChangeFileName> parse_change_file_name(std::string_view name) {
  std::size_t dot = name.find('.');
  std::size_t underscore = name.find('_');
  if (dot == std::string_view::npos || underscore == std::string_view::npos || dot > underscore) return std::nullopt;
  std::string_view seconds = name.substr(0, dot);
  std::string_view millis = name.substr(dot + 1, underscore - dot - 1);
  // With the tag missing, as in "65.42_mirror_000007", the marker is found at the underscore
  // itself. The tag length below then wraps to npos and the tag becomes "mirror_000007", which
  // valid_tag refuses for its underscore.
  std::size_t marker = name.find(change_file::kNameMarker, underscore);
  if (marker == std::string_view::npos) return std::nullopt;
  std::string_view tag = name.substr(underscore + 1, marker - underscore - 1);
  std::string_view rest = name.substr(marker + std::string_view(change_file::kNameMarker).size());
  std::string_view suffix;
  // Splits "000007-0" into "000007" and "-0", the suffix keeping its dash. A bare dash fails
  // because all_digits refuses empty text.
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    suffix = rest.substr(dash);
    rest = rest.substr(0, dash);
    if (!all_digits(suffix.substr(1), 3)) return std::nullopt;
  }
  if (!all_digits(seconds, 4) || !all_digits(millis, 3) || !valid_tag(tag)) return std::nullopt;
  // Letters are allowed here, as a peer's unique part need not be a number; sequence then stays 0
  // and change_file_before falls back to comparing the text.
  if (rest.size() < static_cast<std::size_t>(change_file::kSequenceDigits) ||
      rest.size() > static_cast<std::size_t>(change_file::kSequenceMaxDigits) || !alphanumeric(rest)) {
    return std::nullopt;
  }
  ChangeFileName parsed;
  parsed.seconds = static_cast<int>(digits_value(seconds));
  parsed.milliseconds = static_cast<int>(digits_value(millis));
  // Four digits could reach 9999, but this is an offset within one hour, so 3599 is the highest
  // value; more would overlap the times of later hours.
  if (parsed.seconds >= 3600) return std::nullopt;
  parsed.tag = std::string(tag);
  parsed.unique = std::string(rest);
  // Twenty digits may exceed 64 bits; such a name still sorts, as 0.
  if (all_digits(rest, 19)) parsed.sequence = static_cast<std::uint64_t>(digits_value(rest));
  parsed.suffix = std::string(suffix);
  return parsed;
}

// Exactly one separator is accepted, with a numeric hour before it, so ".." or a deeper path is
// refused. "2/65.42_a_mirror_000007" gives hour 2 and millis() 7265042. The two output strings are
// written only on success.
std::optional<ChangeFileName> parse_delivered_name(std::string_view relative, std::string& hour, std::string& name) {
  std::size_t separator = relative.find_first_of("/\\");
  if (separator == std::string_view::npos) return std::nullopt;
  std::string_view hour_text = relative.substr(0, separator);
  std::string_view file = relative.substr(separator + 1);
  if (!valid_hour(hour_text) || file.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  auto parsed = parse_change_file_name(file);
  if (!parsed) return std::nullopt;
  parsed->hour = digits_value(hour_text);
  hour = std::string(hour_text);
  name = std::string(file);
  return parsed;
}

bool change_file_before(const ChangeFileName& a, const ChangeFileName& b) {
  // Tags are lowered so that spellings of one origin sort together. Sequences compare as numbers,
  // which puts 1000000 after 999999 where text order would reverse them.
  return std::make_tuple(lower(a.tag), a.millis(), a.sequence, a.unique, a.suffix) <
         std::make_tuple(lower(b.tag), b.millis(), b.sequence, b.unique, b.suffix);
}

// Size 0 makes a file blank whatever its command says, so a real change must declare a size above
// 0.
bool ChangeFile::blank() const { return size == 0 || command == change_file::kBlank || command.empty(); }

// The sizes alone mark where the record and the values end; no separator follows them. Neither
// `dn` nor a value's path may contain a newline, because the reader ends the line at the first
// one.
std::string compose_add(std::string_view dn, std::string_view record, const std::vector<ChangeValue>& values) {
  std::string out = std::to_string(record.size()) + "\t" + change_file::kAdd + "\t" + std::string(dn) + "\n";
  out += record;
  for (const ChangeValue& value : values) {
    out += std::to_string(value.bytes.size()) + "\t" + value.path + "\n";
    out += value.bytes;
  }
  return out;
}

// The extent must not be 0, or the reader would take the removal for a blank.
std::string compose_remove(std::string_view dn, std::size_t record_extent) {
  return std::to_string(record_extent) + "\t" + change_file::kRemove + "\t" + std::string(dn) + "\n";
}

std::string compose_blank() { return change_file::kBlankContents; }

std::optional<ChangeFile> read_change_head(std::string_view bytes, std::string& error) {
  std::size_t end = bytes.find('\n');
  if (end == std::string_view::npos) {
    error = "no complete first line";
    return std::nullopt;
  }
  std::string_view line = bytes.substr(0, end);
  ChangeFile file;
  std::size_t first = line.find('\t');
  // Without a tab, `first` is npos and the whole line is the size field. A line of just "12"
  // therefore reads as a blank with an empty command.
  auto size = read_size(line.substr(0, first));
  if (!size) {
    error = "bad size field";
    return std::nullopt;
  }
  file.size = *size;
  if (first != std::string_view::npos) {
    std::string_view after = line.substr(first + 1);
    std::size_t second = after.find('\t');
    file.command = std::string(after.substr(0, second));
    // The DN runs to the end of the line, further tabs included.
    if (second != std::string_view::npos) file.dn = std::string(after.substr(second + 1));
  }
  if (!file.blank() && (file.dn.empty() || (file.command != change_file::kAdd && file.command != change_file::kRemove))) {
    error = file.dn.empty() ? "no DN" : "unknown command '" + file.command + "'";
    return std::nullopt;
  }
  return file;
}

std::optional<ChangeFile> read_change_file(std::string_view bytes, std::string& error) {
  auto file = read_change_head(bytes, error);
  if (!file) return std::nullopt;
  std::string_view rest = bytes.substr(bytes.find('\n') + 1);
  if (file->blank() || file->command == change_file::kRemove) {
    if (!rest.empty()) {
      error = "octets after a " + file->command + " line";
      return std::nullopt;
    }
    return file;
  }
  if (static_cast<std::int64_t>(rest.size()) < file->size) {
    error = "record shorter than its size";
    return std::nullopt;
  }
  file->record = std::string(rest.substr(0, static_cast<std::size_t>(file->size)));
  rest.remove_prefix(static_cast<std::size_t>(file->size));
  // Whatever follows the record must parse completely as values, so stray octets at the end fail
  // the file instead of being ignored.
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::size_t tab = rest.find('\t');
    // A tab beyond the newline belongs to later data, not to this value line.
    if (end == std::string_view::npos || tab == std::string_view::npos || tab > end) {
      error = "bad value line";
      return std::nullopt;
    }
    auto size = read_size(rest.substr(0, tab));
    if (!size || static_cast<std::int64_t>(rest.size() - end - 1) < *size) {
      error = "value shorter than its size";
      return std::nullopt;
    }
    ChangeValue value;
    value.path = std::string(rest.substr(tab + 1, end - tab - 1));
    value.bytes = std::string(rest.substr(end + 1, static_cast<std::size_t>(*size)));
    file->values.push_back(std::move(value));
    // Drops the line, its newline and the value, so even an empty value makes progress and the
    // loop ends.
    rest.remove_prefix(end + 1 + static_cast<std::size_t>(*size));
  }
  return file;
}

}  // namespace kestrune::replication
