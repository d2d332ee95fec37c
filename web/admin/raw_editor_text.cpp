// Masking and unmasking of the raw editors' texts (see raw_editor_text.h).
#include "web/admin/raw_editor_text.h"

#include <map>
#include <vector>

#include "foundation/ini_store.h"
#include "foundation/strings.h"
#include "web/admin/keyed_rewrite.h"
#include "web/template/escapes.h"

namespace kestrune::web {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A password, secret or key. Settings that only mention a password (the
// guess limits, the entry password attribute) or name a file or folder hold
// none.
bool is_secret_setting(std::string_view name) {
  if (!foundation::IniStore::is_secret_name(name)) return false;
  const std::string low = lower(name);
  if (low == "record_password" || low.ends_with("_file") || low.ends_with("_path")) return false;
  return low.find("password") != std::string::npos || low.find("secret") != std::string::npos ||
         low.ends_with("key");
}

std::string_view line_end_of(std::string_view text) {
  if (text.ends_with("\r\n")) return "\r\n";
  if (text.ends_with("\n")) return "\n";
  return {};
}

// A secret unit as the page shows it: its name and the blanks after it,
// then the mask (a blank put in when there was none, so that the name still
// ends where it did).
std::string masked_unit(const SettingsUnit& unit) {
  std::size_t at = static_cast<std::size_t>(unit.name.data() - unit.text.data()) + unit.name.size();
  while (at < unit.text.size() && (unit.text[at] == ' ' || unit.text[at] == '\t')) ++at;
  std::string out(unit.text.substr(0, at));
  if (out.back() != ' ' && out.back() != '\t') out += ' ';
  out += kSecretMask;
  out += line_end_of(unit.text);
  return out;
}

struct UserLine {
  std::string_view text;
  bool user = false;
  std::size_t password_start = 0;
  std::size_t password_end = 0;
  std::string_view name;
};

std::vector<UserLine> user_lines(std::string_view text) {
  std::vector<UserLine> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    UserLine line;
    line.text = text.substr(at, end - at);
    at = end;
    const std::size_t colon = line.text.find(':');
    const char first = line.text.front();
    if (first != '#' && first != '\r' && first != '\n' && colon != std::string_view::npos) {
      line.user = true;
      line.name = line.text.substr(0, colon);
      line.password_start = colon + 1;
      const std::size_t next = line.text.find_first_of(":\r\n", colon + 1);
      line.password_end = next == std::string_view::npos ? line.text.size() : next;
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

std::string masked_settings_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const SettingsUnit& unit : settings_units(text)) {
    if (!unit.setting || !is_secret_setting(unit.name) || unit_value(unit).empty()) {
      out += unit.text;
      continue;
    }
    out += masked_unit(unit);
  }
  return out;
}

bool unmasked_settings_text(std::string_view submitted, std::string_view stored, std::string& out,
                            std::string& error) {
  std::map<std::string, std::vector<std::string_view>> secrets;
  for (const SettingsUnit& unit : settings_units(stored)) {
    if (unit.setting && is_secret_setting(unit.name) && !unit_value(unit).empty()) {
      secrets[lower(unit.name)].push_back(unit.text);
    }
  }
  std::map<std::string, std::size_t> used;
  out.clear();
  for (const SettingsUnit& unit : settings_units(submitted)) {
    if (!unit.setting || !is_secret_setting(unit.name) || unit_value(unit) != kSecretMask) {
      out += unit.text;
      continue;
    }
    const std::string key = lower(unit.name);
    const std::size_t rank = used[key]++;
    const auto found = secrets.find(key);
    if (found == secrets.end() || rank >= found->second.size()) {
      error = "The setting '" + html_escape(unit.name, true) +
              "' shows no stored secret to keep: type its value instead of " + std::string(kSecretMask);
      return false;
    }
    std::string_view kept = found->second[rank];
    out += kept;
    if (line_end_of(kept).empty()) out += line_end_of(unit.text);
  }
  return true;
}

std::string masked_users_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const UserLine& line : user_lines(text)) {
    if (!line.user || line.password_end == line.password_start) {
      out += line.text;
      continue;
    }
    out += line.text.substr(0, line.password_start);
    out += kSecretMask;
    out += line.text.substr(line.password_end);
  }
  return out;
}

bool unmasked_users_text(std::string_view submitted, std::string_view stored, std::string& out, std::string& error) {
  std::map<std::string, std::vector<std::string_view>> passwords;
  for (const UserLine& line : user_lines(stored)) {
    if (line.user) {
      passwords[lower(line.name)].push_back(
          line.text.substr(line.password_start, line.password_end - line.password_start));
    }
  }
  std::map<std::string, std::size_t> used;
  out.clear();
  for (const UserLine& line : user_lines(submitted)) {
    if (!line.user) {
      out += line.text;
      continue;
    }
    const std::string key = lower(line.name);
    const std::size_t rank = used[key]++;
    const std::string_view password = line.text.substr(line.password_start, line.password_end - line.password_start);
    if (password != kSecretMask) {
      out += line.text;
      continue;
    }
    const auto found = passwords.find(key);
    if (found == passwords.end() || rank >= found->second.size()) {
      error = "The user '" + html_escape(line.name, true) + "' has no stored password to keep: type one instead of " +
              std::string(kSecretMask);
      return false;
    }
    out += line.text.substr(0, line.password_start);
    out += found->second[rank];
    out += line.text.substr(line.password_end);
  }
  return true;
}

std::string line_ends_like(std::string_view submitted, std::string_view stored) {
  // Each stored line's end, by the line's text, in file order; a line the
  // browser sends back takes the end its text had, a new line the end most
  // lines of the file have.
  std::map<std::string_view, std::vector<bool>> ends;  // true: CR LF
  std::size_t crlf = 0, lf = 0;
  for (std::size_t at = 0; at < stored.size();) {
    std::size_t end = stored.find('\n', at);
    if (end == std::string_view::npos) break;
    const bool with_cr = end > at && stored[end - 1] == '\r';
    ends[stored.substr(at, end - at - (with_cr ? 1 : 0))].push_back(with_cr);
    ++(with_cr ? crlf : lf);
    at = end + 1;
  }
  const bool usual_crlf = crlf >= lf;
  std::map<std::string_view, std::size_t> used;
  std::string out;
  out.reserve(submitted.size());
  for (std::size_t at = 0; at < submitted.size();) {
    std::size_t end = submitted.find('\n', at);
    if (end == std::string_view::npos) {
      out += submitted.substr(at);
      break;
    }
    const bool with_cr = end > at && submitted[end - 1] == '\r';
    const std::string_view text = submitted.substr(at, end - at - (with_cr ? 1 : 0));
    bool crlf_end = usual_crlf;
    if (const auto found = ends.find(text); found != ends.end()) {
      const std::size_t rank = used[text]++;
      if (rank < found->second.size()) crlf_end = found->second[rank];
    }
    out += text;
    out += crlf_end ? "\r\n" : "\n";
    at = end + 1;
  }
  return out;
}

}  // namespace kestrune::web
