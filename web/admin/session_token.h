// The login token of the web pages ("name@CHECK:mode"): who the request is
// from, proved without any server-side store of logins.
//
// The one idea: the check is an HMAC-SHA-256 under a random secret of this
// installation over the user name, the calendar day and the password as
// stored in "user.dat". Nobody without the secret can make one, it expires
// at midnight, and it dies as soon as the password changes. The secret lives
// in the work area (mode 0600) and is made on the first start.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::ldap {
struct UserRecord;
}

namespace kestrune::web {

// The file of the secret in the work area.
inline constexpr std::string_view kSessionSecretFile = "web_session.key";
inline constexpr std::size_t kSessionSecretBytes = 32;

// The per-install secret (raw bytes).
class SessionSecret {
 public:
  SessionSecret() = default;
  explicit SessionSecret(std::string bytes) : bytes_(std::move(bytes)) {}
  // Reads <work_area>/web_session.key, or makes a fresh random secret and
  // writes it there with mode 0600 when the file is missing. A file that
  // exists but does not hold a whole secret is refused (nullopt, `error`
  // says why) rather than silently replaced, so that a damaged file never
  // turns into tokens nobody can check.
  static std::optional<SessionSecret> load_or_create(std::string_view work_area, std::string* error = nullptr);
  const std::string& bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }

 private:
  std::string bytes_;
};

// The day a token belongs to: today's date in "d/m/y" of the display zone.
std::string session_day();

// The check for `user` on `day`: 64 upper-case hexadecimal digits. Empty
// when the secret is empty (no token can be made then).
std::string make_check(const SessionSecret& secret, const ldap::UserRecord& user, std::string_view day);
// True when `check` is exactly the check make_check gives for that user and
// day: 64 hexadecimal digits (either case, nothing else), compared in
// constant time. An empty check, an empty secret or no user fails.
bool verify_check(const SessionSecret& secret, std::string_view check, const ldap::UserRecord* user,
                  std::string_view day);

// A token taken apart: split at its last "@"; the check runs to the ":",
// and a "1" right after it asks for the advanced templates.
struct SessionToken {
  std::string name;
  std::string check;
  bool has_at = false;
  bool advanced = false;
};
SessionToken parse_token(std::string_view token);
std::string format_token(std::string_view name, std::string_view check, bool advanced);

}  // namespace kestrune::web
