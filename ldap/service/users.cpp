// Loading "user.dat", the rights lookup and the two bind credential checks.
#include "ldap/service/users.h"

#include <algorithm>
#include <map>

#include "foundation/file_utils.h"
#include "foundation/log.h"
#include "foundation/password_schemes.h"
#include "foundation/rewrite_locks.h"
#include "foundation/strings.h"

namespace kestrune::ldap {
namespace {

constexpr std::string_view kWildcardPassword = "*";


bool is_comment(std::string_view line) {
  return line.empty() || line.front() == '#' || line.front() == '\r' || line.front() == '\n';
}

// One physical line: its content and its terminator ("\n", "\r\n" or none).
struct Line {
  std::string_view content;
  std::string_view end;
};

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    size_t newline = text.find('\n');
    std::string_view whole = newline == std::string_view::npos ? text : text.substr(0, newline + 1);
    text.remove_prefix(whole.size());
    size_t end_size = 0;
    if (!whole.empty() && whole.back() == '\n') {
      end_size = 1;
      if (whole.size() >= 2 && whole[whole.size() - 2] == '\r') end_size = 2;
    }
    lines.push_back({whole.substr(0, whole.size() - end_size), whole.substr(whole.size() - end_size)});
  }
  return lines;
}

// The four fields of a line; `fields` counts how many were present.
struct UserLine {
  std::string_view name, password, pattern, rights;
  int fields = 0;
};

UserLine split_user_line(std::string_view content) {
  UserLine line;
  std::string_view* slots[] = {&line.name, &line.password, &line.pattern};
  for (std::string_view* slot : slots) {
    size_t colon = content.find(':');
    line.fields++;
    if (colon == std::string_view::npos) {
      *slot = content;
      return line;
    }
    *slot = content.substr(0, colon);
    content.remove_prefix(colon + 1);
  }
  line.rights = content;
  line.fields++;
  return line;
}

bool has_wildcard(std::string_view name) { return name.find_first_of("*?") != std::string_view::npos; }

bool is_clear_password(std::string_view password) {
  return !password.empty() && password.front() != '{' && password != kWildcardPassword;
}

// "{ssha}" with a fresh salt, or empty when no digest could be made.
std::string fresh_ssha(std::string_view password) {
  return foundation::encode_password(foundation::PasswordScheme::kSsha, password);
}

// The "user.dat" password test. The empty password proves nothing, so it
// is accepted only for the empty name against an empty stored password: the
// line that defines what anonymous clients may do. A named user whose stored
// password is empty therefore cannot log in without one.
bool password_accepts(std::string_view name, std::string_view password, std::string_view stored) {
  if (password.empty()) return name.empty() && stored.empty();
  return foundation::password_check(password, stored) == 1;
}

std::shared_ptr<UserList> parse_user_file(std::string path, std::string_view text) {
  auto list = std::make_shared<UserList>();
  list->path = std::move(path);
  int line_number = 0;
  for (const Line& physical : split_lines(text)) {
    ++line_number;
    if (is_comment(physical.content)) continue;
    UserLine line = split_user_line(physical.content);
    auto found = std::find_if(list->records.begin(), list->records.end(), [&](const UserRecord& record) {
      return foundation::equals_ignore_case(record.name, line.name) && record.password == line.password;
    });
    if (found == list->records.end()) {
      UserRecord record;
      record.name = std::string(line.name);
      record.password = std::string(line.password);
      record.wildcard = (has_wildcard(line.name) || line.password == kWildcardPassword) ? 1 : 0;
      list->records.push_back(std::move(record));
      found = list->records.end() - 1;
    }
    // A line without all four fields would only give a rule whose pattern
    // never matches; it is left out rather than kept as a trap.
    if (line.fields < 4) {
      foundation::log_info("SECURITY: Line %d of '%s' has no rights field", line_number, list->path.c_str());
      continue;
    }
    ScopeRule rule;
    std::string_view pattern = line.pattern;
    while (!pattern.empty() && (pattern.front() == ' ' || pattern.front() == '\t')) pattern.remove_prefix(1);
    if (pattern.empty() || pattern.front() != '*') rule.pattern = "*";
    rule.pattern.append(pattern);
    rule.rights = parse_rights(line.rights, &found->admin);
    found->rules.push_back(std::move(rule));
  }
  for (UserRecord& record : list->records) std::reverse(record.rules.begin(), record.rules.end());
  return list;
}

// The records share the list's lifetime: a held record keeps its list.
UserRef ref_into(const std::shared_ptr<const UserList>& list, const UserRecord& record) {
  return UserRef(list, &record);
}

// A wildcard name is a DN pattern (the entries that may bind with their own
// password), so it is matched like a rights pattern.
UserRef first_wildcard(const std::shared_ptr<const UserList>& list, std::string_view name) {
  for (const UserRecord& record : list->records) {
    if (record.wildcard && dn_pattern_matches(record.name, name)) return ref_into(list, record);
  }
  return nullptr;
}

// The password-guess limit of the connection's module for the client
// address; no connection or no limit admits everything.
bool guess_admitted(net::Connection* connection, std::string_view address, net::PasswordOutcome outcome) {
  if (connection == nullptr || !connection->module || !connection->module->admission) return true;
  return connection->module->admission->check_password(connection->module_name, address, outcome);
}

}  // namespace

bool reencode_user_file_text(std::string_view text, std::string& out) {
  const std::vector<Line> lines = split_lines(text);
  // Stored (tagged) passwords per lower-cased name, so that a clear password
  // repeated on several lines of one user becomes the same stored value.
  std::map<std::string, std::vector<std::string>> stored;
  for (const Line& line : lines) {
    if (is_comment(line.content)) continue;
    UserLine fields = split_user_line(line.content);
    if (fields.fields >= 2 && !fields.password.empty() && fields.password.front() == '{') {
      stored[foundation::lower_copy(fields.name)].emplace_back(fields.password);
    }
  }
  bool changed = false;
  out.clear();
  out.reserve(text.size() + 64);
  for (const Line& line : lines) {
    UserLine fields = is_comment(line.content) ? UserLine{} : split_user_line(line.content);
    if (fields.fields < 2 || !is_clear_password(fields.password)) {
      out.append(line.content).append(line.end);
      continue;
    }
    std::vector<std::string>& known = stored[foundation::lower_copy(fields.name)];
    std::string encoded;
    for (const std::string& value : known) {
      if (foundation::password_check(fields.password, value) == 1) {
        encoded = value;
        break;
      }
    }
    if (encoded.empty()) {
      encoded = fresh_ssha(fields.password);
      // Without a digest the clear password stays: better readable than lost.
      if (encoded.empty()) {
        out.append(line.content).append(line.end);
        continue;
      }
      known.push_back(encoded);
    }
    changed = true;
    out.append(fields.name).append(":").append(encoded);
    if (fields.fields > 2) {
      size_t rest = fields.name.size() + 1 + fields.password.size();
      out.append(line.content.substr(rest));
    }
    out.append(line.end);
  }
  return changed;
}

namespace {

int own_rights(const UserRecord& user, std::string_view dn) {
  for (const ScopeRule& rule : user.rules) {
    if (dn_pattern_matches(rule.pattern, dn)) return rule.rights;
  }
  return 0;
}

}  // namespace

int rights(const UserRecord* user, std::string_view dn) {
  if (user == nullptr) return 0;
  const int own = own_rights(*user, dn);
  if (!user->joined) return own;
  const int other = own_rights(*user->joined, dn);
  const int level = std::max(hidden_level(own), hidden_level(other));
  return ((own | other) & ~kHiddenMask) | (level << kHiddenShift);
}

bool is_admin(const UserRecord* user) { return user != nullptr && user->admin != 0; }

bool Users::load_users(std::string_view work_area, std::string_view file_name) {
  if (work_area.empty() || file_name.empty()) {
    foundation::log_debug("SECURITY: No Security file setup");
    std::lock_guard lock(mutex_);
    list_ = std::make_shared<UserList>();
    return false;
  }
  const std::string path = foundation::path_join(work_area, file_name);

  std::string text;
  bool read = false;
  {
    // Two loads of the same file, or a load and a save of the users pages,
    // must not interleave their rewrites of it.
    std::lock_guard reencode(foundation::file_rewrite_lock(path));
    foundation::log_debug("SECURITY: Encoding '%s' passwords", path.c_str());
    read = foundation::read_file(path, text);
    if (read) {
      std::string encoded;
      if (reencode_user_file_text(text, encoded)) {
        std::string error;
        // The file holds password hashes: private from its first rewrite on.
        if (foundation::safe_write_file_with_mode(path, encoded, 0600, &error)) {
          text = std::move(encoded);
        } else {
          // The file keeps its clear passwords; the users are read from it
          // as it stands so that logins keep working.
          foundation::log_error("SECURITY: Failed to re-encode passwords of '%s': %s", path.c_str(), error.c_str());
        }
      }
    }
  }

  foundation::log_debug("SECURITY: Reading '%s'", path.c_str());
  if (!read) {
    foundation::log_error("SECURITY: Failed to load Security file {%s}", path.c_str());
    auto empty = std::make_shared<UserList>();
    empty->path = path;
    std::lock_guard lock(mutex_);
    list_ = std::move(empty);
    return false;
  }
  std::shared_ptr<const UserList> list = parse_user_file(path, text);
  foundation::log_info("SECURITY: Loaded Security file (%d Users) {%s}", static_cast<int>(list->records.size()),
                       path.c_str());
  std::lock_guard lock(mutex_);
  list_ = std::move(list);
  return true;
}

void Users::free_users() {
  std::lock_guard lock(mutex_);
  list_ = std::make_shared<UserList>();
  store_ = nullptr;
  password_attribute_.clear();
}

void Users::add_administrator(std::string_view name, std::string_view password) {
  std::lock_guard lock(mutex_);
  auto list = std::make_shared<UserList>(*list_);
  auto found = std::find_if(list->records.begin(), list->records.end(), [&](const UserRecord& record) {
    return !record.wildcard && foundation::equals_ignore_case(record.name, name) &&
           password_accepts(name, password, record.password);
  });
  if (found == list->records.end()) {
    UserRecord record;
    record.name = std::string(name);
    // The setting's clear text need not also sit in the user list.
    std::string encoded = is_clear_password(password) ? fresh_ssha(password) : std::string();
    record.password = encoded.empty() ? std::string(password) : encoded;
    record.wildcard = has_wildcard(name) ? 1 : 0;
    list->records.push_back(std::move(record));
    found = list->records.end() - 1;
  }
  found->admin = 1;
  found->rules.push_back(ScopeRule{"*", kRightsAdministrator});
  list_ = std::move(list);
}

bool Users::reload_users(std::string_view work_area, std::string_view admin_name, std::string_view admin_password) {
  const std::shared_ptr<const UserList> before = snapshot();
  const bool read = load_users(work_area);
  if (admin_name.empty() || admin_password.empty()) return read;
  std::string password(admin_password);
  const std::shared_ptr<const UserList> after = snapshot();
  const auto accepts = [&](const UserRecord& record) {
    return !record.wildcard && foundation::equals_ignore_case(record.name, admin_name) &&
           password_accepts(admin_name, admin_password, record.password);
  };
  if (is_clear_password(password) && std::none_of(after->records.begin(), after->records.end(), accepts)) {
    // The administrator is not in the file: keep the stored form it had, so
    // that its login token (made over that form) stays valid.
    for (const UserRecord& record : before->records) {
      if (record.admin && accepts(record)) {
        password = record.password;
        break;
      }
    }
  }
  add_administrator(admin_name, password);
  return read;
}

void Users::set_entry_password_attribute(EntryPasswordSource* store, std::string_view attribute) {
  std::lock_guard lock(mutex_);
  store_ = store;
  password_attribute_ = std::string(attribute);
}

std::shared_ptr<const UserList> Users::snapshot() const {
  std::lock_guard lock(mutex_);
  return list_;
}

std::string Users::path() const { return snapshot()->path; }

UserRef Users::find_user(std::string_view name) const {
  std::shared_ptr<const UserList> list = snapshot();
  for (const UserRecord& record : list->records) {
    if (foundation::equals_ignore_case(record.name, name)) return ref_into(list, record);
  }
  return nullptr;
}

UserRef Users::find_wildcard_user(std::string_view name) const { return first_wildcard(snapshot(), name); }

bool Users::user_exists(std::string_view name) const {
  if (find_user(name) != nullptr) return true;
  EntryPasswordSource* store = nullptr;
  {
    std::lock_guard lock(mutex_);
    store = store_;
  }
  return store != nullptr && store->entry_exists(name);
}

UserRef Users::user_matching(const std::shared_ptr<const UserList>& list, std::string_view name,
                             std::string_view password) const {
  for (const UserRecord& record : list->records) {
    if (!record.wildcard && foundation::equals_ignore_case(record.name, name)) {
      if (password_accepts(name, password, record.password)) return ref_into(list, record);
      return nullptr;
    }
  }
  return nullptr;
}

bool Users::entry_password_matches(std::string_view dn, std::string_view password) const {
  EntryPasswordSource* store = nullptr;
  std::string attribute;
  {
    std::lock_guard lock(mutex_);
    store = store_;
    attribute = password_attribute_;
  }
  if (store == nullptr || attribute.empty()) return false;
  // An empty password is an unauthenticated bind, never a proof of identity,
  // even against an entry whose stored password is empty.
  if (password.empty()) return false;
  std::vector<std::string> values;
  if (!store->entry_attribute_values(dn, attribute, values)) return false;
  for (const std::string& value : values) {
    if (foundation::password_check(password, value) == 1) return true;
  }
  return false;
}

UserRef Users::check_user(std::string_view name, std::string_view password, net::Connection* connection,
                          std::string_view address, UserRef* wildcard) const {
  std::shared_ptr<const UserList> list = snapshot();
  if (wildcard != nullptr) *wildcard = first_wildcard(list, name);
  if (UserRef user = user_matching(list, name, password)) {
    if (!guess_admitted(connection, address, net::PasswordOutcome::kSuccess)) return nullptr;
    return user;
  }
  // Opening a connection asks for the anonymous rights with an empty name and
  // password; that is no password guess, so it must not count against the
  // address (a few anonymous connections would otherwise lock out its users).
  if (!(name.empty() && password.empty())) guess_admitted(connection, address, net::PasswordOutcome::kFailure);
  return nullptr;
}

bool Users::check_entry_password(std::string_view dn, std::string_view password, net::Connection* connection,
                                 std::string_view address) const {
  {
    std::lock_guard lock(mutex_);
    if (store_ == nullptr || password_attribute_.empty()) return false;
  }
  const bool matched = entry_password_matches(dn, password);
  return guess_admitted(connection, address, matched ? net::PasswordOutcome::kSuccess : net::PasswordOutcome::kFailure) &&
         matched;
}

Users::Proof Users::authenticate(std::string_view name, std::string_view password, net::Connection* connection,
                                 std::string_view address) const {
  Proof proof;
  proof.user = user_matching(snapshot(), name, password);
  if (proof.user == nullptr) proof.by_entry = entry_password_matches(name, password);
  const bool matched = proof.proved();
  // A blocked address is refused even with the right password.
  if (!guess_admitted(connection, address, matched ? net::PasswordOutcome::kSuccess : net::PasswordOutcome::kFailure)) {
    return Proof{};
  }
  return proof;
}

}  // namespace kestrune::ldap
