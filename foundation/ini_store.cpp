// Settings store: parsing of the settings file (comments, continuation lines,
// "|file" values, host and agent sections) and the rules of the known
// settings. Reports go through the reporters given at construction; values of
// secret settings are shown as "xxxxx".
#include "foundation/ini_store.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "foundation/file_utils.h"
#include "foundation/ini_settings.h"
#include "foundation/strings.h"

namespace kestrune::foundation {

namespace {

// Reads settings files into two holdings: slots_, one slot per row of kIniSettings under the same
// index, and user_, a map of lower-case names for all other settings. load_file turns lines into
// name and value, add_from_line routes each pair to set_known or set_user, and get and values read
// them back. The flags loaded_ and loading_ decide whether protected settings may change and
// whether a change is recorded. Methods ending in _locked, with set_known, set_user and
// add_from_line, expect the caller to hold mutex_. One process-wide store is shared through the
// slot at the end.
constexpr std::size_t kMaxNameLength = 510;
constexpr std::size_t kMaxLineLength = 10000;
constexpr std::size_t kMaxFileValueLength = 512;
constexpr int kOpenRetries = 4;
constexpr const char* kMasked = "xxxxx";

// Cuts before folding, so two names that agree in their first 510 characters become the same key.
std::string lower_name(std::string_view name) { return lower_copy(name.substr(0, kMaxNameLength)); }

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignore_case(text.substr(0, prefix.size()), prefix);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

void strip_line_end(std::string& line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
}

// Keeps an unset variable (nullopt) apart from one set to empty text.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Reads "|file" values: one value per line (at most 512 bytes, line end
// removed); nullopt when the file cannot be opened.
std::optional<std::vector<std::string>> read_value_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    strip_line_end(line);
    if (line.size() > kMaxFileValueLength) line.resize(kMaxFileValueLength);
    // Blank lines are kept as empty values; set_known and set_user decide later whether a blank is
    // accepted.
    lines.push_back(line);
  }
  return lines;
}

// Folds only the table's side, so the argument must already be lower case: "referral" finds the
// row "Referral", but "REFERRAL" finds nothing. The result indexes both kIniSettings and slots_.
constexpr int find_row(std::string_view lower) {
  for (std::size_t i = 0; i < kIniSettings.size(); ++i) {
    std::string_view row = kIniSettings[i].name;
    if (row.size() != lower.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < row.size() && same; ++k) {
      char c = row[k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == lower[k];
    }
    if (same) return static_cast<int>(i);
  }
  return -1;
}

// A function-local static exists from its first use, whatever the start-up order of other files.
// Touch it only while holding settings_slot_mutex().
std::shared_ptr<IniStore>& settings_slot() {
  static std::shared_ptr<IniStore> slot;
  return slot;
}
std::mutex& settings_slot_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

// Aliases are resolved before the search: "MAX_LOG_SIZE" becomes "max_log_size", then "log_size",
// and yields index 8. A name in neither table gives -1, which callers take as a user setting.
int ini_setting_number(std::string_view name) {
  std::string key = lower_name(name);
  for (const auto& alias : kIniAliases)
    if (key == alias.name) key = alias.fallback;
  return find_row(key);
}

// Decides by the row's flag first, then by the name alone, so an unknown setting such as
// "smtp_password" is masked too. The text match is broad: "max_pass_guess" counts as secret
// although its row has no such flag.
bool IniStore::is_secret_name(std::string_view name) {
  int number = ini_setting_number(name);
  if (number >= 0 && (kIniSettings[number].flags & kIniSecret)) return true;
  std::string key = lower_name(name);
  return key.find("pass") != std::string::npos || key.find("secret") != std::string::npos ||
         key.find("key") != std::string::npos;
}

IniStore::IniStore(IniReporter error, IniReporter debug) : error_(error), debug_(debug) {}

bool IniStore::load_table(bool apply_defaults) {
  std::unique_lock lock(mutex_);
  // Drops all known values but leaves user_ as it is. A row with both kIniMulti and a default
  // would keep that default in front of the file's values, because set_known appends there; no
  // present row has both.
  slots_.assign(kIniSettings.size(), Slot{});
  if (apply_defaults) {
    for (std::size_t i = 0; i < kIniSettings.size(); ++i)
      if (kIniSettings[i].default_value != nullptr) slots_[i].values.emplace_back(kIniSettings[i].default_value);
  }
  table_loaded_ = true;
  // From here on set() refuses protected settings; load_file lowers the flag again while it reads.
  loaded_ = true;
  return true;
}

void IniStore::allow_blank(bool yes) {
  std::unique_lock lock(mutex_);
  blank_allowed_ = yes;
}

// Hides rows flagged kIniHidden from get and values; setting them still works.
void IniStore::set_hide(bool yes) {
  std::unique_lock lock(mutex_);
  hide_ = yes;
}

void IniStore::set_unexpected_pattern(std::optional<std::string> pattern) {
  std::unique_lock lock(mutex_);
  unexpected_pattern_ = std::move(pattern);
}

std::string IniStore::loaded_path() const {
  std::shared_lock lock(mutex_);
  return loaded_path_;
}

// Without fallback the first value is returned even when blank. With it, a missing or blank value
// sends the search through kIniFallbacks: "log_path" without a value answers with that of
// "workarea". If no fallback answers, a stored blank is still returned. The depth limit ends the
// recursion should rows ever name each other in a circle.
std::optional<std::string> IniStore::get_locked(int number, bool with_fallback, int depth) const {
  if (number < 0 || static_cast<std::size_t>(number) >= slots_.size()) return std::nullopt;
  if (hide_ && (kIniSettings[number].flags & kIniHidden)) return std::nullopt;
  const auto& values = slots_[number].values;
  if (!values.empty() && (!with_fallback || !values.front().empty())) return values.front();
  if (with_fallback && depth < 8) {
    for (const auto& row : kIniFallbacks) {
      if (!equals_ignore_case(row.name, kIniSettings[number].name)) continue;
      // Goes straight to find_row, so a fallback must be a row's own name; an alias would not be
      // found here.
      if (auto value = get_locked(find_row(lower_name(row.fallback)), true, depth + 1)) return value;
    }
  }
  if (!values.empty()) return values.front();
  return std::nullopt;
}

// The pointer leads into the store and holds only while the caller keeps mutex_. Fallbacks are not
// consulted.
const std::vector<std::string>* IniStore::values_locked(std::string_view name) const {
  int number = ini_setting_number(name);
  if (number >= 0 && static_cast<std::size_t>(number) < slots_.size()) {
    if (hide_ && (kIniSettings[number].flags & kIniHidden)) return nullptr;
    return &slots_[number].values;
  }
  auto it = user_.find(lower_name(name));
  return it == user_.end() ? nullptr : &it->second.values;
}

std::optional<std::string> IniStore::get(std::string_view name, bool with_fallback) const {
  std::shared_lock lock(mutex_);
  int number = ini_setting_number(name);
  if (number >= 0 && table_loaded_) return get_locked(number, with_fallback, 0);
  auto it = user_.find(lower_name(name));
  if (it == user_.end() || it->second.values.empty()) return std::nullopt;
  return it->second.values.front();
}

// A stored blank counts as a value and comes back as "", unlike in get_int, where it yields
// `otherwise`.
std::string IniStore::get_or(std::string_view name, std::string_view otherwise, bool with_fallback) const {
  auto value = get(name, with_fallback);
  return value ? *value : std::string(otherwise);
}

long IniStore::get_int(std::string_view name, long otherwise) const {
  auto value = get(name);
  if (!value || value->empty()) return otherwise;
  char* end = nullptr;
  errno = 0;
  long number = std::strtol(value->c_str(), &end, 10);
  // Only text without leading digits or a number out of range is rejected; trailing text is
  // ignored, so "250k" gives 250.
  if (end == value->c_str() || errno == ERANGE) return otherwise;
  return number;
}

// Three answers: 1 for yes, -1 for no, 0 when not set. Compare with > 0, since -1 is also true in
// a plain test. Words match by their beginning, so "checked" gives 1; "off" reads as number 0 and
// gives -1.
int IniStore::get_bool(std::string_view name) const {
  auto value = get(name);
  if (!value) return 0;
  std::string_view text = *value;
  if (starts_with_nocase(text, "yes") || starts_with_nocase(text, "on") ||
      starts_with_nocase(text, "true") || starts_with_nocase(text, "chec"))
    return 1;
  return std::atol(value->c_str()) != 0 ? 1 : -1;
}

std::vector<std::string> IniStore::values(std::string_view name) const {
  std::shared_lock lock(mutex_);
  const auto* values = values_locked(name);
  return values ? *values : std::vector<std::string>{};
}

int IniStore::set(std::string_view name, std::string_view value) {
  std::unique_lock lock(mutex_);
  return set_locked(name, value);
}

int IniStore::set_locked(std::string_view name, std::string_view value) {
  int number = ini_setting_number(name);
  if (number >= 0) {
    // Before load_table there are no slots to index, so a known name is refused rather than put
    // among the user settings.
    if (!table_loaded_) return kIniRefusedUnknown;
    return set_known(number, value);
  }
  return set_user(lower_name(name), value);
}

int IniStore::set_known(int number, std::string_view value) {
  const IniSettingRow& row = kIniSettings[number];
  Slot& slot = slots_[number];
  std::string shown = (row.flags & kIniSecret) ? std::string(kMasked) : std::string(value);
  // Protected rows change only while load_file has loaded_ lowered; otherwise even the first value
  // is refused.
  if ((row.flags & kIniProtected) && loaded_) {
    if (debug_) debug_("INI: Setting {%.100s=%.100s} not added (INVALID CHANGE)\n", row.name, shown.c_str());
    return kIniRefusedKnown;
  }
  if (value.empty()) {
    // Clearing stores no value, so it answers with the same code as a refusal.
    if (row.flags & kIniBlankClears) {
      while (!slot.values.empty()) {
        slot.values.erase(slot.values.begin());
        if (debug_) debug_("INI: Setting %.100s removed\n", row.name);
      }
      if (debug_) debug_("INI: Removed all INI Setting for {%.100s}\n", row.name);
      return kIniRefusedKnown;
    }
    if (!(row.flags & kIniBlankAllowed) && !blank_allowed_) {
      if (debug_) debug_("INI: Blank Setting for {%.100s} not added\n", row.name);
      return kIniRefusedKnown;
    }
  }
  // Comes after the blank checks, so a refused blank leaves the old value standing. A second
  // "serverport" line replaces the first, while a second "module" line is added behind it.
  if (!(row.flags & kIniMulti)) slot.values.clear();
  // Values read from a file are not changes; changed_names is to list what was set afterwards.
  if (!loading_) slot.changed = true;
  slot.values.emplace_back(value);
  if (debug_) debug_("INI: Settings changed {%.100s=%.100s}\n", row.name, shown.c_str());
  return 1;
}

// Expects `key` already in lower case. A user setting holds one value, the latest, and names
// beginning with "ini_" may be blank even when blanks are not allowed.
int IniStore::set_user(const std::string& key, std::string_view value) {
  std::string shown = is_secret_name(key) ? std::string(kMasked) : std::string(value);
  if (value.empty() && !blank_allowed_ && key.rfind("ini_", 0) != 0) {
    if (debug_) debug_("VINI: Blank Setting for {%.100s} not added\n", key.c_str());
    return kIniRefusedUser;
  }
  UserSetting& setting = user_[key];
  setting.values.clear();
  setting.values.emplace_back(value);
  if (!loading_) setting.changed = true;
  if (debug_) debug_("VINI: Settings changed {%.100s=%.100s}\n", key.c_str(), shown.c_str());
  return 1;
}

bool IniStore::remove_value(std::string_view name) {
  std::unique_lock lock(mutex_);
  int number = ini_setting_number(name);
  if (number >= 0 && table_loaded_) {
    const IniSettingRow& row = kIniSettings[number];
    if ((row.flags & kIniProtected) && loaded_) {
      if (debug_) debug_("INI: Setting {%.100s} (INVALID REMOVAL)\n", row.name);
      return false;
    }
    Slot& slot = slots_[number];
    if (slot.values.empty()) return false;
    // Takes away the first value only; further values of a multi setting move up. A removed
    // default does not come back.
    slot.values.erase(slot.values.begin());
    slot.changed = true;
    if (debug_) debug_("INI: Setting %.100s removed\n", row.name);
    return true;
  }
  auto it = user_.find(lower_name(name));
  if (it == user_.end()) return false;
  // The whole entry goes, so a removed user setting no longer appears in changed_names, whereas a
  // known one stays marked as changed.
  user_.erase(it);
  return true;
}

std::vector<std::string> IniStore::changed_names() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].changed) names.emplace_back(kIniSettings[i].name);
  for (const auto& [name, setting] : user_)
    if (setting.changed) names.push_back(name);
  return names;
}

void IniStore::add_from_line(const std::string& name, const std::string& value) {
  int number = ini_setting_number(name);
  // A lone "|" names no file and stays ordinary text.
  bool from_file = value.size() > 1 && value[0] == '|';
  if (number >= 0) {
    // Known settings read a value file only when their row has kIniFromFile; for others the text
    // with its "|" is the value. User settings need no flag.
    if (from_file && (kIniSettings[number].flags & kIniFromFile)) {
      if (auto lines = read_value_file(value.substr(1))) {
        for (const auto& line : *lines) set_known(number, line);
        return;
      }
    }
    set_known(number, value);
    return;
  }
  std::string key = lower_name(name);
  // The pattern describes the expected names: with "app_*", "app_color" is stored and "color" is
  // reported and dropped. Known settings never reach this test.
  if (unexpected_pattern_ && !wildcard_match_ignore_case(key, *unexpected_pattern_)) {
    if (error_)
      error_("Unexpected ini value {%.100s=%.100s}\n", key.c_str(), is_secret_name(key) ? kMasked : value.c_str());
    return;
  }
  if (from_file) {
    if (auto lines = read_value_file(value.substr(1))) {
      for (const auto& line : *lines) set_user(key, line);
      return;
    }
  }
  set_user(key, value);
}

bool IniStore::load_file(std::string_view directory, std::string_view file_name, std::string_view selector,
                         std::optional<std::string> host, std::optional<std::string> agent) {
  // The caller's host and agent win over the environment. Both matter only when a selector is
  // given.
  if (!host) host = env_text("SERVER_NAME");
  if (!agent) agent = env_text("HTTP_USER_AGENT");
  if (!agent) agent = env_text("HTTP_ACCEPT");

  std::string path = path_join(directory, file_name);
  // Any dot in the name suppresses the suffix: "server" becomes "server.ini", "server.conf" stays.
  if (file_name.find('.') == std::string_view::npos) path += ".ini";
  if (debug_) debug_("VINI: Loading {%.100s}\n", path.c_str());

  std::ifstream in;
  // Four tries, 1 ms apart, bridge a moment in which the file cannot be opened.
  for (int attempt = 0; attempt < kOpenRetries; ++attempt) {
    in.open(path, std::ios::binary);
    if (in) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!in) {
    if (error_) error_("Cannot open file '%.100s' {%s}\n", path.c_str(), std::strerror(errno));
    // A save interrupted between writing the copy and renaming it leaves
    // the settings only in the ".tmp" file.
    path += ".tmp";
    in.clear();
    in.open(path, std::ios::binary);
    if (!in) {
      if (error_) error_("Cannot open file '%.100s' {%s}\n", path.c_str(), std::strerror(errno));
      return false;
    }
  }

  // A file read into a store whose table was never built would index slots
  // that do not exist; build them (without defaults) so known names land.
  if (!table_loaded_) load_table(false);
  // Taken only now because load_table locks the same mutex itself. It is held to the end, so
  // readers never see a half-read file; the reporters run under it and must not call back into
  // this store.
  std::unique_lock lock(mutex_);
  loading_ = true;
  // Opens protected settings to the file's lines. Slots are not emptied, so loading again without
  // load_table puts multi values behind those already held.
  loaded_ = false;

  bool active = true;
  bool agent_reverse = false;
  std::string raw;
  auto next_line = [&](std::string& line) -> bool {
    if (!std::getline(in, line)) return false;
    if (line.size() > kMaxLineLength) line.resize(kMaxLineLength);
    return true;
  };
  while (next_line(raw)) {
    if (raw.empty() || raw[0] == '\r' || raw[0] == '\n' || raw[0] == '#') continue;
    strip_line_end(raw);
    std::size_t at = 0;
    while (at < raw.size() && is_blank(raw[at])) ++at;
    std::size_t name_end = at;
    while (name_end < raw.size() && !is_blank(raw[name_end])) ++name_end;
    std::string name = raw.substr(at, name_end - at);
    // Catches lines of blanks only and comments that are indented, which the test on the first
    // character lets through.
    if (name.empty() || name[0] == '#') continue;
    std::size_t value_start = name_end;
    while (value_start < raw.size() && is_blank(raw[value_start])) ++value_start;
    std::string value = raw.substr(value_start);
    std::string more;
    // The space before "/" is required, so a value like "./" is not continued. Both characters and
    // the next line's leading tabs are dropped: "text one /" followed by a tab and "two" gives
    // "text onetwo"; a space after the tab keeps the words apart. A "#" line here is taken as
    // text, and at the end of the file the " /" stays.
    while (value.size() >= 2 && value.compare(value.size() - 2, 2, " /") == 0 && next_line(more)) {
      strip_line_end(more);
      std::size_t tabs = 0;
      while (tabs < more.size() && more[tabs] == '\t') ++tabs;
      value.resize(value.size() - 2);
      value += more.substr(tabs);
    }
    while (!value.empty() && is_blank(value.back())) value.pop_back();

    // With a selector, the lines below steer which settings count and are handled even inside a
    // skipped section, or no later section could switch reading on again. Without one, these names
    // are ordinary settings.
    if (!selector.empty()) {
      if (equals_ignore_case(name, "vhost_match")) {
        if (!host) {
          // The value names the environment variable to read the host from, used only if no host
          // is known yet.
          host = env_text(value.c_str());
          if (!host && error_) error_("vhost_match, no value found. All host lines ignored\n");
        }
        continue;
      }
      if (equals_ignore_case(name, "vagent_match")) {
        if (!agent) {
          agent = env_text(value.c_str());
          if (!agent && error_) error_("vagent_match, no value found. All agent lines ignored\n");
        }
        continue;
      }
      if (equals_ignore_case(name, "vagent_reverse")) {
        agent_reverse = true;
        continue;
      }
      if (equals_ignore_case(name, selector)) {
        // Lines before the first section apply to every host. Selector and "vagent" lines each set
        // `active` outright, so sections do not nest; the last such line decides.
        active = host && equals_ignore_case(value, *host);
        continue;
      }
      if (equals_ignore_case(name, "vagent")) {
        if (!agent) {
          active = false;
        } else if (!agent_reverse) {
          active = starts_with_nocase(*agent, value);
        } else {
          const std::string& a = *agent;
          // Matches from the end, at a dot or as a whole: "lab" fits "pc.lab" and "lab" but not
          // "mylab".
          active = a.size() >= value.size() && equals_ignore_case(std::string_view(a).substr(a.size() - value.size()), value) &&
                   (a.size() == value.size() || a[a.size() - value.size() - 1] == '.');
        }
        continue;
      }
      if (equals_ignore_case(name, "vend")) {
        active = true;
        continue;
      }
      if (!active) continue;
    }
    add_from_line(name, value);
  }

  loading_ = false;
  loaded_ = true;
  loaded_path_ = path;
  if (!selector.empty()) {
    if (host) {
      // loading_ is already off, so this entry and "wml_agent" are marked as changed, unlike the
      // file's own lines.
      set_user(lower_name(selector), *host);
      if (debug_) debug_("VINI: Host Name: %.200s\n", host->c_str());
    }
    if (agent) {
      set_user("wml_agent", *agent);
      if (debug_) debug_("VINI: Agent Name: %.200s\n", agent->c_str());
    }
  }
  return true;
}

std::shared_ptr<IniStore> current_settings() {
  std::lock_guard<std::mutex> guard(settings_slot_mutex());
  // The caller gets its own share, so a store it is using stays alive when another replaces it.
  // Empty until set_current_settings has been called.
  return settings_slot();
}

void set_current_settings(std::shared_ptr<IniStore> store) {
  std::lock_guard<std::mutex> guard(settings_slot_mutex());
  settings_slot() = std::move(store);
}

}  // namespace kestrune::foundation
