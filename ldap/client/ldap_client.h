// A small synchronous LDAP v3 client: one session to one remote server, one
// request at a time. The directory pull reads remote subtrees with it and the
// shell back end hands operations on to another server through it.
//
// The one idea: values stay byte strings from the wire to the caller (a
// jpegPhoto is never cut at a zero octet), and a search that the server ends
// early (size limit, referral, error) is reported by its result code, never
// passed off as a complete answer. Paged results are followed to the end
// when a page size is asked for.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ldap/protocol/ldap_message.h"

namespace kestrune::ldap {

// One entry of a search answer, as sent.
struct LdapClientEntry {
  std::string dn;
  std::vector<LdapAttribute> attributes;  // values as exact bytes

  // Values of the first attribute named `name` (letter case ignored); null
  // when the entry has none.
  const std::vector<std::string>* values(std::string_view name) const;
};

struct LdapSearchRequest {
  std::string base;
  int scope = 2;  // 0 base, 1 one level, 2 subtree
  int deref = 0;
  int size_limit = 0;
  int time_limit = 0;
  bool types_only = false;
  std::string filter;      // text; empty: (objectClass=*)
  std::string attributes;  // names separated by commas; empty: all
  int page_size = 0;       // > 0: ask for pages of this size and follow them to the end
};

class LdapClient {
 public:
  LdapClient();
  ~LdapClient();
  LdapClient(const LdapClient&) = delete;
  LdapClient& operator=(const LdapClient&) = delete;

  void set_remote(std::string_view host, int port, bool tls = false);
  void set_trace_directory(std::string_view directory);
  // Seconds to wait for a connection and for each answer (default 20).
  void set_timeout(int seconds) { timeout_seconds_ = seconds; }

  // Opens the channel and binds: the bind's result code, or -1.
  int connect(std::string_view bind_name, std::string_view password);
  // Unbinds and closes: 1 when the channel closed cleanly, 0 otherwise.
  int disconnect();
  bool connected() const;

  // The search done's code (10 when references came), or -1; `entries` holds
  // what arrived even when the code is not 0.
  int search(const LdapSearchRequest& request, std::vector<LdapClientEntry>& entries);
  int modify(std::string_view dn, const std::vector<LdapChange>& changes);
  int add(std::string_view dn, const std::vector<LdapAttribute>& attributes);
  int remove(std::string_view dn);
  int modify_dn(std::string_view dn, std::string_view new_rdn, bool delete_old_rdn,
                std::optional<std::string_view> new_superior);
  // 5 (false) or 6 (true), another result code, or -1.
  int compare(std::string_view dn, std::string_view attribute, std::string_view value);

  const std::string& last_error() const { return session_.last_error; }
  int last_result() const { return session_.last_result; }
  // URLs from the last answer's referral and the search's references.
  const std::vector<std::string>& referrals() const { return session_.referrals; }

 private:
  std::unique_ptr<LdapMessage> read_answer(int message_id);
  int simple_request(int operation, const BerBuffer& body, bool constructed, int response, const char* label,
                     const char* no_answer);
  int search_page(const LdapSearchRequest& request, const std::string& cookie, std::string& next_cookie,
                  std::vector<LdapClientEntry>& entries);

  LdapSession session_;
  std::unique_ptr<BerList> last_controls_;  // of the last answer read
  bool tls_ = false;
  int timeout_seconds_ = 20;
};

}  // namespace kestrune::ldap
