// The users of "user.dat": who may bind, with which password, and what each
// may do per DN pattern; and the bind check against a password held in the
// directory entry itself.
//
// The one idea: a loaded list is immutable and shared. A reload builds a new
// list and swaps it in; connections keep `UserRef`s (shared pointers into
// the list they were given), so the records they hold stay valid until they
// drop them, however often the web pages reload the users.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ldap/service/rights.h"
#include "net/connection.h"

namespace kestrune::ldap {

// One rights rule of a user: a DN pattern (see dn_pattern_matches; rules
// read from the file always start with "*") and its rights int.
struct ScopeRule {
  std::string pattern;
  int rights = 0;
};

struct UserRecord {
  std::string name;      // a DN or any user name; compared without case
  std::string password;  // as stored: empty, "{tag}..." or clear
  int wildcard = 0;      // name holds "*" or "?", or password is "*": never authenticates
  int admin = 0;
  std::vector<ScopeRule> rules;  // consulted in order; the last file line first
  // For a connection bound through its entry's password: the anonymous
  // rights, joined into every answer, so that a bound client never has
  // fewer rights than an anonymous one.
  std::shared_ptr<const UserRecord> joined;
};

// A record of a loaded list; keeps the whole list it came from alive.
using UserRef = std::shared_ptr<const UserRecord>;

// An immutable loaded list, in file order.
struct UserList {
  std::string path;
  std::vector<UserRecord> records;
};

// The rights int of a DN for this user (an absent DN is the empty DN); 0 when
// user is null or no rule matches. With a joined record the operation bits
// of both are united and the higher hidden level counts.
int rights(const UserRecord* user, std::string_view dn);
inline int rights(const UserRef& user, std::string_view dn) { return rights(user.get(), dn); }

bool is_admin(const UserRecord* user);
inline bool is_admin(const UserRef& user) { return is_admin(user.get()); }

// Where entry passwords come from: the directory store plugs in here.
class EntryPasswordSource {
 public:
  virtual ~EntryPasswordSource() = default;
  // Fills values with the values of the first attribute of the entry `dn`
  // whose name equals `attribute` without regard to ASCII case, as stored
  // (without any terminating zero). Returns false when there is no such
  // entry; an entry without the attribute returns true with no values.
  virtual bool entry_attribute_values(std::string_view dn, std::string_view attribute,
                                      std::vector<std::string>& values) = 0;
  virtual bool entry_exists(std::string_view dn) = 0;
};

// Thread-safe: every member may be called from any thread at any time.
class Users {
 public:
  Users() = default;
  Users(const Users&) = delete;
  Users& operator=(const Users&) = delete;

  // Re-encodes the clear passwords of <work_area>/<file_name> to "{ssha}",
  // then reads it and replaces the list. An empty work area means no file:
  // no users. Returns true when the file was read.
  bool load_users(std::string_view work_area, std::string_view file_name = "user.dat");
  // Drops the list (held records stay valid) and forgets the settings.
  void free_users();

  // The administrator from the settings (`admin_username`, `admin_password`):
  // the matching record becomes admin, or a new admin record is appended;
  // either way it gets a last rule "*" with rights 0xFF0FF. A clear password
  // is kept only in its "{ssha}" form.
  void add_administrator(std::string_view name, std::string_view password);

  // load_users, then add_administrator again (the web pages reload after
  // changing "user.dat"). An administrator that is not in the file keeps
  // the stored password form it had, so its login stays valid.
  bool reload_users(std::string_view work_area, std::string_view admin_name, std::string_view admin_password);

  // `record_password`: the entry attribute that entry-password binds check.
  // `store` is not owned; it must stay live until it is replaced or the users
  // are freed (pass nullptr to forget it).
  void set_entry_password_attribute(EntryPasswordSource* store, std::string_view attribute);

  // First record whose name equals name without regard to case.
  UserRef find_user(std::string_view name) const;
  // First wildcard record whose name pattern matches name (the bound DN).
  UserRef find_wildcard_user(std::string_view name) const;
  // In "user.dat" or an entry of the store with that DN.
  bool user_exists(std::string_view name) const;

  // The "user.dat" credential check. Returns the user when the first
  // non-wildcard record of that name accepts the password and the
  // password-guess limit of the connection's module admits `address`, else
  // null. connection may be null (no limit). *wildcard (may be null)
  // receives the first wildcard record whose name pattern matches the name.
  UserRef check_user(std::string_view name, std::string_view password, net::Connection* connection,
                     std::string_view address, UserRef* wildcard) const;

  // The bind check against the entry's own password attribute, with the same
  // password-guess limit.
  bool check_entry_password(std::string_view dn, std::string_view password, net::Connection* connection,
                            std::string_view address) const;

  // What a bind proves: the "user.dat" check, then the entry's own
  // password, reported to the password-guess limit once: one failure for a
  // failed bind, never a failure for a bind that either check accepts.
  // `user` is null when neither accepted (or the limit refused a match).
  struct Proof {
    UserRef user;           // the "user.dat" record, when that check accepted
    bool by_entry = false;  // the entry's password accepted instead
    bool proved() const { return user != nullptr || by_entry; }
  };
  Proof authenticate(std::string_view name, std::string_view password, net::Connection* connection,
                     std::string_view address) const;

  // The list in force (never null; empty before the first load).
  std::shared_ptr<const UserList> snapshot() const;
  std::string path() const;

 private:
  // The two checks without any report to the guess limit.
  UserRef user_matching(const std::shared_ptr<const UserList>& list, std::string_view name,
                        std::string_view password) const;
  bool entry_password_matches(std::string_view dn, std::string_view password) const;

  mutable std::mutex mutex_;  // guards the members below; never held while checking passwords
  std::shared_ptr<const UserList> list_ = std::make_shared<UserList>();
  EntryPasswordSource* store_ = nullptr;
  std::string password_attribute_;
};

// The re-encoding pass over the text of "user.dat": clear passwords become
// "{ssha}" values, everything else is copied. A clear password that a
// stored value of the same user already accepts reuses that value, so that
// lines written for one user with one password stay one record. Returns
// whether anything changed. Exposed for tests.
bool reencode_user_file_text(std::string_view text, std::string& out);

}  // namespace kestrune::ldap
