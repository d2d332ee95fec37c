// Rewrites of the text of "user.dat" (see user_file.h).
#include "web/admin/user_file.h"

#include "foundation/strings.h"

namespace kestrune::web {
namespace {

// Only lines written by write_lines get this ending; lines copied from the old text keep the one
// they had.
constexpr std::string_view kLineEnd = "\r\n";

// The views point into the text given to lines_of, so a Line must not outlive that text.
struct Line {
  std::string_view text;  // with its line end
  bool user = false;      // a user line: not a comment and holding ":"
  std::string_view name;
  std::string_view password;
};

// Joining the text of all returned lines gives back the input byte for byte, which is what lets
// the rewrites copy untouched lines exactly.
std::vector<Line> lines_of(std::string_view text) {
  std::vector<Line> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // The line feed stays with its line, and a last line without one runs to the end of the text.
    // Every line thus holds at least one character, which front() below relies on.
    end = end == std::string_view::npos ? text.size() : end + 1;
    Line line;
    line.text = text.substr(at, end - at);
    at = end;
    const char first = line.text.front();
    const std::size_t colon = line.text.find(':');
    if (first != '#' && first != '\r' && first != '\n' && colon != std::string_view::npos) {
      line.user = true;
      line.name = line.text.substr(0, colon);
      std::string_view rest = line.text.substr(colon + 1);
      // The password stops at the next colon or at the line end, so "ann:pw:*:,ALL" gives "pw".
      // When neither follows, it is the rest of the line.
      const std::size_t next = rest.find_first_of(":\r\n");
      line.password = rest.substr(0, next);
    }
    lines.push_back(line);
  }
  return lines;
}

bool same_name(const Line& line, std::string_view name) {
  return line.user && foundation::equals_ignore_case(line.name, name);
}

void write_lines(std::string& out, const std::vector<std::string>& lines) {
  // A copied last line may lack its line end. Without this step, adding a line for ann after
  // "bob:x" would join both users into one line.
  if (!out.empty() && out.back() != '\n') out += kLineEnd;
  for (const std::string& line : lines) {
    out += line;
    out += kLineEnd;
  }
}

}  // namespace

std::string user_rights_field(bool admin, const UserRightsRow& row) {
  std::string rights;
  if (admin) rights += ",ADMIN";
  if (row.all) rights += ",ALL";
  if (row.search) rights += ",SEARCH";
  // MODIFY stands for both ADD and DEL, so those two are written only without it: modify with add
  // gives ",MODIFY", add alone gives ",ADD".
  if (row.modify) {
    rights += ",MODIFY";
  } else {
    if (row.add) rights += ",ADD";
    if (row.del) rights += ",DEL";
  }
  if (row.modrn) rights += ",MODRN";
  if (row.extended) rights += ",EXTENDED";
  if (!row.hidden.empty()) rights += ",HIDDEN" + row.hidden;
  return rights;
}

std::string user_file_line(std::string_view name, std::string_view password, std::string_view pattern,
                           std::string_view rights) {
  std::string line;
  // The 3 is for the colons between the four fields.
  line.reserve(name.size() + password.size() + pattern.size() + rights.size() + 3);
  line.append(name).append(":").append(password).append(":").append(pattern).append(":").append(rights);
  return line;
}

std::optional<std::string> user_stored_password(std::string_view text, std::string_view name) {
  for (const Line& line : lines_of(text)) {
    if (same_name(line, name)) return std::string(line.password);
  }
  return std::nullopt;
}

std::optional<std::string> user_stored_name(std::string_view text, std::string_view name) {
  for (const Line& line : lines_of(text)) {
    // The result is the spelling stored in the file, so asking for "ANN" can return "Ann".
    if (same_name(line, name)) return std::string(line.name);
  }
  return std::nullopt;
}

std::string users_file_with(std::string_view text, std::string_view name, const std::vector<std::string>& lines) {
  std::string out;
  out.reserve(text.size() + 256);
  bool written = false;
  for (const Line& line : lines_of(text)) {
    if (!same_name(line, name)) {
      out += line.text;
      continue;
    }
    // The new lines take the place of the user's first line and are written once, however many old
    // lines the user had.
    if (written) continue;
    written = true;
    write_lines(out, lines);
  }
  if (!written) write_lines(out, lines);
  return out;
}

std::string users_file_without(std::string_view text, std::string_view name) {
  std::string out;
  out.reserve(text.size());
  for (const Line& line : lines_of(text)) {
    // All spellings of the name that differ only in case are dropped; comments never match, even
    // when they hold a colon.
    if (!same_name(line, name)) out += line.text;
  }
  return out;
}

}  // namespace kestrune::web
