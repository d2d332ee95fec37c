// What the update handlers (modify, add, delete, modify DN) and compare
// share: the store interface they act through, the per-request context, the
// attribute-list checker that turns a request's attributes into the store's
// change list, the DN and rights checks, and the sending of one result with
// its matched DN and referrals.
//
// The one idea: every handler is a pure function from (context, request) to
// one `UpdateOutcome`, and the connection-facing handler only builds the
// context and sends the outcome. So each rule (rights, unknown attributes,
// modify semantics) is tested against a store double without a socket, and
// the real store plugs in through `UpdateStore`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"
#include "ldap/protocol/ldap_message.h"
#include "ldap/service/shell_backend.h"
#include "ldap/service/users.h"
#include "schema/schema.h"
#include "store/data_access.h"
#include "store/entry.h"
#include "store/speed_index.h"

namespace kestrune::ldap {

struct LdapServerSession;
struct LdapShared;

// The store operations the handlers need, by DN as the client named it after
// the DN normal form. Each answers an LDAP result code with its one-line
// reason; code 10 leaves the referral lists in the DATA_SPEED.
class UpdateStore {
 public:
  virtual ~UpdateStore() = default;

  // The schema names are checked against; null: no checking possible.
  virtual schema::Schema* schema() = 0;
  // The entry as stored, for the modify semantics that need the current
  // values (value deletes, duplicates, increment). Code 32 when missing, 10
  // when a referral rule covers the DN.
  virtual std::optional<store::Entry> read_entry(store::DATA_SPEED& speed, std::string_view dn,
                                                 store::StoreResult& why) = 0;
  virtual bool entry_exists(store::DATA_SPEED& speed, std::string_view dn) = 0;
  // `user` is the bound name the operational attributes record (empty:
  // an anonymous client).
  virtual store::StoreResult add(store::DATA_SPEED& speed, std::string_view dn, store::Entry entry,
                                 const std::optional<std::string>& user, std::string_view operation_context) = 0;
  // `changes` carries per attribute tag 2 (these values replace the stored
  // ones) or tag 1 (the attribute goes); attributes it does not name stay.
  virtual store::StoreResult modify(store::DATA_SPEED& speed, std::string_view dn, store::Entry changes,
                                    const std::optional<std::string>& user, std::string_view operation_context) = 0;
  // Modify as one step: `plan` works the changes out from the entry as
  // stored, and no other change of the DN may come between that read and
  // the write (or concurrent value adds overwrite each other). The default
  // reads, plans and modifies in turn: enough for a store with one writer.
  using ModifyPlanner = std::function<store::StoreResult(const store::Entry& stored, store::Entry& changes)>;
  virtual store::StoreResult modify_planned(store::DATA_SPEED& speed, std::string_view dn, const ModifyPlanner& plan,
                                            const std::optional<std::string>& user,
                                            std::string_view operation_context) {
    store::StoreResult why;
    std::optional<store::Entry> stored = read_entry(speed, dn, why);
    if (!stored) {
      if (why.ok()) why.code = store::kResultOperationsError;
      return why;
    }
    store::Entry changes;
    store::StoreResult planned = plan(*stored, changes);
    if (!planned.ok()) return planned;
    return modify(speed, dn, std::move(changes), user, operation_context);
  }
  virtual store::StoreResult remove(store::DATA_SPEED& speed, std::string_view dn) = 0;
  virtual store::StoreResult rename(store::DATA_SPEED& speed, std::string_view dn, std::string_view new_rdn,
                                    bool delete_old_rdn, std::optional<std::string_view> new_superior) = 0;
  virtual store::StoreResult compare(store::DATA_SPEED& speed, std::string_view dn, std::string_view attribute,
                                     std::string_view value, int hidden_level) = 0;
};

// Everything a handler reads besides the request. The references must stay
// live for the call.
struct UpdateContext {
  UpdateStore* store = nullptr;  // null: no directory loaded (answered 52)
  std::shared_ptr<UpdateStore> owned;  // the session's store when made for this request
  store::DATA_SPEED* speed = nullptr;
  const UserRecord* user = nullptr;  // rights in force; null: none
  std::string bound_name;            // name of the bind; empty: anonymous
  int protocol_version = 3;
  std::string operation_context;  // client address for the operational attributes
  std::string identity;           // thread identity printed in the log lines
  // Pause before the single retry of a delete that met a held bin lock.
  int delete_retry_seconds = 1;
  ShellSite shell;
  UserRef shell_user;  // the user a program named; keeps `user` valid when it points here
};

// One answer: the result fields the handler sends.
struct UpdateOutcome {
  int code = kLdapOperationsError;
  std::string matched_dn;
  std::string message;
  std::vector<std::string> referrals;  // sent when code is 10
  bool close_connection = false;       // a shell program asked to close the client's connection
};

// The hidden level from which attribute names pass unchecked.
inline constexpr int kHiddenUnchecked = 20;

// The change list an attribute checker builds, with the verdict on names.
struct AttributeList {
  store::Entry entry;      // per attribute: tag (0 add, 1 delete, 2 replace, 3 increment), name, values
  int code = kLdapSuccess;  // 17 unknown name, 19 hidden name, 2 malformed; the last error wins
  std::string error;        // the checker's last message
};

// Modify change operations as they travel (RFC 4511, RFC 4525).
inline constexpr int kChangeAdd = 0;
inline constexpr int kChangeDelete = 1;
inline constexpr int kChangeReplace = 2;
inline constexpr int kChangeIncrement = 3;

// build_entry2: turns an add's attribute list (modify false: each element
// {type, SET of values}, operation 0) or a modify's change list (modify
// true: each element {operation, {type, SET}}) into a change list. Below
// hidden level 20 names are resolved in the schema (attribute options such
// as ";binary" are dropped first, an alias becomes its field's name);
// unknown and hidden names are left out and reported. Text values carry
// their terminating zero, values of binary fields their exact bytes.
AttributeList build_entry2(const BerList* attributes, bool modify, int hidden, schema::Schema* schema);
// One attribute of such a list, checked the same way (also for the change
// lists a shell program answers with).
void add_checked_attribute(AttributeList& out, bool modify, int tag, std::string_view description,
                           const std::vector<std::string_view>& values, int hidden, schema::Schema* schema);

// The attribute description without its options ("userCertificate;binary"
// gives "userCertificate").
std::string_view attribute_base_name(std::string_view description);

// A value as the store holds it for `field` (null: text).
store::EntryValue store_value(const schema::SchemaField* field, std::string_view bytes);

// True when two values of `field` (null: compared as exact bytes) are the
// same value under its equality matching.
bool same_value(const schema::SchemaField* field, const store::EntryValue& a, const store::EntryValue& b);

// The DN normal form, or nothing (then the request answers 34).
std::optional<std::string> update_normal_dn(std::string_view dn);

// The rights int of `dn` for the context's user.
int update_rights(const UpdateContext& context, std::string_view dn);

// The steps every request takes before it reaches the store. Each answers
// the request itself through `outcome` when it refuses, so the handler only
// returns.
//
// The normal form of `requested`, or nothing with the outcome set to 34
// "Invalid DN {...}". The root DN passes only when `allow_root` is set:
// modify and compare answer it later in their own words, while add, delete
// and modify DN cannot act on it.
std::optional<std::string> update_decode_dn(std::string_view requested, bool allow_root, UpdateOutcome& outcome);
// The rights int of `dn` when it holds every bit of `needed`; otherwise
// nothing with the outcome set to 50 "You do not have <action> access to
// <shown>" (`shown` is what the client named, e.g. "dn=...").
std::optional<int> update_require_rights(const UpdateContext& context, std::string_view dn, int needed,
                                         std::string_view action, std::string_view shown, UpdateOutcome& outcome);
// True when a store and its DATA_SPEED are in force; otherwise the outcome
// is 52, as with no directory loaded.
bool update_require_store(const UpdateContext& context, UpdateOutcome& outcome);

// The words an add or a modify uses for its attribute list's failures.
struct AttributeListWords {
  const char* malformed;  // the message of a request element 1 that is no list
  const char* failed;     // the prefix of a refused name ("Failed to add Entry")
  const char* response;   // the response's log name ("ADD_RESPONCE")
};

// The checked attribute list of an add (`modify` false) or a modify, or
// nothing with the outcome set: 2 for a malformed list, the checker's code
// for a refused name, the default code for an empty list.
std::optional<AttributeList> update_attribute_list(const UpdateContext& context, const LdapMessage& request,
                                                   bool modify, int rights, std::string_view dn,
                                                   const AttributeListWords& words, UpdateOutcome& outcome);

// Logs the answer of `response` ("ADD_RESPONCE", ...) on `dn`: referral,
// failure with its message, or success.
void log_update_outcome(const UpdateContext& context, const char* response, std::string_view dn,
                        const UpdateOutcome& outcome);

// Fills the outcome of a store result: its code and text, the referrals of
// a code 10, and for a code 32 the nearest existing ancestor as matched DN.
void outcome_from_store(UpdateContext& context, std::string_view dn, const store::StoreResult& result,
                        UpdateOutcome& outcome);

// The nearest ancestor of `dn` (normal form) that exists; empty when none.
std::string update_matched_dn(UpdateContext& context, std::string_view dn);

// The deepest ancestor of `dn` (normal form) for which `exists` holds,
// empty when none (search and the updates name it as the matched DN).
// Entries hang in one chain below a naming context, so ancestors are asked
// from the top down: past the first kMatchedTopMisses missing ones (the
// RDNs above a naming context) no deeper one can exist, and after an
// existing one the first missing one ends the walk. A DN of a thousand
// RDNs then costs a few lookups, not one per RDN.
std::string nearest_existing_ancestor(std::string_view dn, const std::function<bool(std::string_view)>& exists);

// The session's directory as an UpdateStore, or null while none is ready.
std::unique_ptr<UpdateStore> ldap_bank_update_store(LdapServerSession& session);
// The directory of `shared` as an UpdateStore for work that has no session
// (imports); null while it has no ready bank. Keeps `shared` alive.
std::unique_ptr<UpdateStore> ldap_shared_update_store(std::shared_ptr<LdapShared> shared);
// Installs a store for every session (null removes it) and returns the
// previous one. The set-up or a test installs it; the caller keeps it live
// while any connection may use it.
UpdateStore* ldap_install_update_store(UpdateStore* store);

// The context of one request on a session: the installed store when there
// is one, else the session's directory.
UpdateContext update_context(net::Connection& connection, LdapServerSession& session);

// Sends `outcome` as the response `operation` to message `message_id`.
void send_update_outcome(LdapServerSession& session, int operation, int message_id, const UpdateOutcome& outcome);

// The handlers of the operation table ("MODIFY", "ADD", "DEL", "MOD_RND",
// "COMPARE"): each answers exactly one result.
void ldap_modify(net::Connection& connection, LdapServerSession& session, const LdapMessage& request);
void ldap_add(net::Connection& connection, LdapServerSession& session, const LdapMessage& request);
void ldap_delete(net::Connection& connection, LdapServerSession& session, const LdapMessage& request);
void ldap_modrdn(net::Connection& connection, LdapServerSession& session, const LdapMessage& request);
void ldap_compare(net::Connection& connection, LdapServerSession& session, const LdapMessage& request);

// The request cores (one per file), and the pieces tests reach.
UpdateOutcome modify_request(UpdateContext& context, const LdapMessage& request);
UpdateOutcome add_request(UpdateContext& context, const LdapMessage& request);
UpdateOutcome delete_request(UpdateContext& context, const LdapMessage& request);
UpdateOutcome modrdn_request(UpdateContext& context, const LdapMessage& request);
UpdateOutcome compare_request(UpdateContext& context, const LdapMessage& request);

// Applies a checked modify change list to the stored entry (RFC 4511 4.6
// and RFC 4525): the changes in order, all or none. Fills `changes` with one
// replace (tag 2) or delete (tag 1) per attribute touched. Success, or the
// LDAP result code and its message.
foundation::Result apply_modifications(const store::Entry& stored, const store::Entry& requested, std::string_view dn,
                                       schema::Schema* schema, store::Entry& changes);

}  // namespace kestrune::ldap
