// The settings store: every configurable value of the server, loaded from
// "kestrune.ini" and "replicate.ini" and read by name (any case) from every
// subsystem. Known settings come from one table with defaults and rules
// (multi-valued, protected, secret, ...); any other name is a user setting.
//
// Many threads read the store while the web pages may change it, so it has
// its own reader/writer lock, every getter returns a copy, and there is no
// shared look-up cache or value cursor: a run-time set can never free a value
// a reader still holds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::foundation {

// Bits of a known setting's flags.
enum IniFlag : std::uint8_t {
  kIniMulti = 1,         // a new value is added; otherwise it replaces all old values
  kIniProtected = 2,     // frozen once the store is loaded
  kIniBlankAllowed = 4,  // an empty value may be stored
  kIniBlankClears = 8,   // an empty value removes every value
  kIniSecret = 16,       // never shown in a log line ("xxxxx")
  kIniHidden = 32,       // reads as absent while the store hides
  kIniFromFile = 64,     // "|file" reads one value per line of that file
};

struct IniSettingRow {
  const char* name;
  const char* default_value;  // nullptr: no default
  std::uint8_t flags;
};

struct IniFallbackRow {
  const char* name;
  const char* fallback;  // read when `name` has no value and fallbacks are asked for
};

// Codes of a refused set.
inline constexpr int kIniRefusedKnown = -20;
inline constexpr int kIniRefusedUser = -10;
inline constexpr int kIniRefusedUnknown = -12;

// Printf-style reporter (the main log's error and debug writers).
using IniReporter = void (*)(const char* format, ...);

class IniStore {
 public:
  // Without reporters the store reports nothing.
  explicit IniStore(IniReporter error = nullptr, IniReporter debug = nullptr);
  IniStore(const IniStore&) = delete;
  IniStore& operator=(const IniStore&) = delete;

  // Builds the slots of the known settings (kIniSettings) and, when asked,
  // stores every default as the first value; then marks the store loaded
  // (protected settings frozen).
  bool load_table(bool apply_defaults = true);

  void allow_blank(bool yes);
  // Hidden settings read as absent while hiding is on.
  void set_hide(bool yes);
  // When set, an unknown name read from a file must match this wildcard
  // pattern ("*", "?") or it is refused.
  void set_unexpected_pattern(std::optional<std::string> pattern);

  // Loads `file_name` (".ini" appended when it has no dot) from `directory`.
  // With a `selector` ("vhost") the file's host and agent sections apply;
  // `host`/`agent` default to the environment (SERVER_NAME, HTTP_USER_AGENT,
  // HTTP_ACCEPT). False when neither the file nor its ".tmp" can be read; the
  // store is then unchanged.
  bool load_file(std::string_view directory, std::string_view file_name,
                 std::string_view selector = {}, std::optional<std::string> host = {},
                 std::optional<std::string> agent = {});
  // Full path of the last file loaded successfully.
  std::string loaded_path() const;

  // The first value, or nullopt. With `with_fallback` a known setting without
  // a value is answered from its fallbacks ("log_path" from "workarea").
  std::optional<std::string> get(std::string_view name, bool with_fallback = false) const;
  // The first value, or `otherwise` when absent.
  std::string get_or(std::string_view name, std::string_view otherwise,
                     bool with_fallback = false) const;
  // The first value read as a decimal number; `otherwise` when absent, empty
  // or not a number.
  long get_int(std::string_view name, long otherwise) const;
  // 0 absent; 1 when the value begins with yes, on, true or chec (any case)
  // or reads as a non-zero number; -1 otherwise (no, off, 0, ...).
  int get_bool(std::string_view name) const;
  // Every value in order (module lines, referrals, ...).
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }

  // Sets a value (known or user setting). Returns 1, or a negative code when
  // refused (kIniRefusedKnown, kIniRefusedUser, kIniRefusedUnknown).
  int set(std::string_view name, std::string_view value);
  // Removes the first value; false when nothing was removed or refused.
  bool remove_value(std::string_view name);
  // Names changed since loading (for the setup pages' save).
  std::vector<std::string> changed_names() const;

  // True for names whose values never reach a log line in clear: secret
  // known settings and user settings whose name holds "pass", "secret" or "key".
  static bool is_secret_name(std::string_view name);

 private:
  struct Slot {
    bool changed = false;
    std::vector<std::string> values;
  };
  struct UserSetting {
    bool changed = false;
    std::vector<std::string> values;
  };

  int set_locked(std::string_view name, std::string_view value);
  int set_known(int number, std::string_view value);
  int set_user(const std::string& lower_name, std::string_view value);
  void add_from_line(const std::string& name, const std::string& value);
  std::optional<std::string> get_locked(int number, bool with_fallback, int depth) const;
  const std::vector<std::string>* values_locked(std::string_view name) const;

  IniReporter error_;
  IniReporter debug_;
  mutable std::shared_mutex mutex_;
  std::vector<Slot> slots_;  // one per row of kIniSettings
  std::map<std::string, UserSetting> user_;
  bool table_loaded_ = false;
  bool loaded_ = false;   // protected settings frozen
  bool loading_ = false;  // changes are not marked changed
  bool blank_allowed_ = false;
  bool hide_ = false;
  std::optional<std::string> unexpected_pattern_;
  std::string loaded_path_;
};

// Index of a known setting (any case; aliases resolved), or -1.
int ini_setting_number(std::string_view name);

// The settings store of the current run, or null outside a run. Start-up
// sets it; the signal thread and late readers take a shared copy, so the
// store outlives every reader even when the run ends meanwhile.
std::shared_ptr<IniStore> current_settings();
void set_current_settings(std::shared_ptr<IniStore> store);

}  // namespace kestrune::foundation
