// Shared fixture of the update and compare handler tests: the shipped schema,
// an in-memory store double that records what the handlers hand it, users
// with and without each right, and requests encoded and decoded exactly as a
// client's would be.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/strings.h"
#include "ldap/protocol/ldap_message.h"
#include "ldap/service/update_common.h"
#include "schema/schema.h"
#include "store/dn.h"

namespace kestrune::ldap::update_testing {

// A directory in memory. Entries are kept by dn_key; modify applies the
// store's whole-attribute merge (tag 2 replaces, tag 1 removes), so what a
// handler sends is what ends up stored.
class FakeStore : public UpdateStore {
 public:
  // The schema is borrowed and must outlive the store. It may be null, in which case values are
  // handled without a field.
  explicit FakeStore(schema::Schema* schema) : schema_(schema) {}

  schema::Schema* schema() override { return schema_; }

  // Returns a copy, so changing the result does not touch the stored entry. The reason is filled
  // in only when nothing is returned, and a read does not add to the call count.
  std::optional<store::Entry> read_entry(store::DATA_SPEED& speed, std::string_view dn,
                                         store::StoreResult& why) override {
    if (referral(speed, dn, why)) return std::nullopt;
    auto found = entries.find(store::dn_key(dn));
    if (found == entries.end()) {
      why = {kLdapNoSuchObject, "Use Add command as DN does not exist"};
      return std::nullopt;
    }
    return found->second;
  }
  // Looks only at the stored entries: a DN marked for referral but not stored is reported as
  // missing, and no referral is set.
  bool entry_exists(store::DATA_SPEED&, std::string_view dn) override {
    return entries.count(store::dn_key(dn)) != 0;
  }
  // Checks run in a fixed order: referral, forced answer, duplicate, then parent. A DN marked for
  // referral therefore answers with the referral even when a forced result is set.
  store::StoreResult add(store::DATA_SPEED& speed, std::string_view dn, store::Entry entry,
                         const std::optional<std::string>& user, std::string_view context) override {
    ++calls;
    last_user = user;
    last_context = std::string(context);
    store::StoreResult result;
    if (referral(speed, dn, result)) return result;
    // Returns before anything is stored, even when the forced code is success.
    if (forced) return *forced;
    if (entries.count(store::dn_key(dn))) return {kLdapEntryAlreadyExists, "Entry Already Exists"};
    // An entry whose parent is empty needs nothing above it; any other entry needs its parent
    // stored first.
    std::string parent(store::dn_parent(dn));
    if (!parent.empty() && !entries.count(store::dn_key(parent))) return {kLdapNoSuchObject, "No parent"};
    entry.dn = std::string(dn);
    // Copied before the move on the next line, which would leave nothing to record. It is reached
    // only when the add succeeds, so a refused add keeps the previous record.
    last_entry = entry;
    entries[store::dn_key(dn)] = std::move(entry);
    return {};
  }
  store::StoreResult modify(store::DATA_SPEED& speed, std::string_view dn, store::Entry changes,
                            const std::optional<std::string>& user, std::string_view context) override {
    ++calls;
    last_user = user;
    last_context = std::string(context);
    // Recorded before any refusal, unlike in add, so a test can see what the handler sent even
    // when the answer is an error.
    last_entry = changes;
    store::StoreResult result;
    if (referral(speed, dn, result)) return result;
    if (forced) return *forced;
    auto found = entries.find(store::dn_key(dn));
    if (found == entries.end()) return {kLdapNoSuchObject, "Use Add command as DN does not exist"};
    // Each change first drops the whole attribute, matching the name without case, and puts values
    // back only for a replace. Replacing mail on an entry with two addresses by one new address
    // leaves just the new one.
    for (const store::EntryAttribute& change : changes.attributes) {
      std::erase_if(found->second.attributes, [&](const store::EntryAttribute& a) {
        return foundation::equals_ignore_case(a.name, change.name);
      });
      if (change.tag == store::kTagReplace) {
        store::EntryAttribute kept = change;
        // Stored attributes carry the add tag, as put() gives them, so the replace tag of the
        // change must not stay in the entry.
        kept.tag = store::kTagAdd;
        found->second.attributes.push_back(kept);
      }
    }
    return {};
  }
  store::StoreResult remove(store::DATA_SPEED& speed, std::string_view dn) override {
    ++calls;
    store::StoreResult result;
    if (referral(speed, dn, result)) return result;
    // Each call uses up one prepared answer. An error is returned as it stands, while a success
    // falls through to the real removal: with one error and one success queued, the first call
    // fails and the second deletes. The forced result is not consulted here.
    if (!remove_answers.empty()) {
      result = remove_answers.front();
      remove_answers.erase(remove_answers.begin());
      if (result.code != kLdapSuccess) return result;
    }
    const std::string key = store::dn_key(dn);
    if (!entries.count(key)) return {kLdapNoSuchObject, "No such entry"};
    // An entry with anything below it is refused. The entry's own key is skipped so that it does
    // not count as its own child.
    for (const auto& [other, entry] : entries) {
      if (other != key && store::dn_is_under(other, key, false)) return {kLdapNotAllowedOnNonLeaf, "Has children"};
    }
    entries.erase(key);
    return {};
  }
  store::StoreResult rename(store::DATA_SPEED& speed, std::string_view dn, std::string_view new_rdn,
                            bool delete_old, std::optional<std::string_view> new_superior) override {
    ++calls;
    // Only records the request; the stored tree keeps the old name even on success. The views are
    // copied because their text may not outlive the call, and a missing new superior stays
    // distinct from an empty one.
    last_rename = RenameCall{std::string(dn), std::string(new_rdn), delete_old,
                             new_superior ? std::optional<std::string>(std::string(*new_superior)) : std::nullopt};
    store::StoreResult result;
    if (referral(speed, dn, result)) return result;
    if (forced) return *forced;
    if (!entries.count(store::dn_key(dn))) return {kLdapNoSuchObject, "No such entry"};
    return {};
  }
  store::StoreResult compare(store::DATA_SPEED& speed, std::string_view dn, std::string_view attribute,
                             std::string_view value, int hidden) override {
    ++calls;
    // The level is kept for the test to check but does not limit what is compared.
    last_hidden = hidden;
    store::StoreResult result;
    if (referral(speed, dn, result)) return result;
    auto found = entries.find(store::dn_key(dn));
    if (found == entries.end()) return {kLdapNoSuchObject, "No such entry"};
    const schema::SchemaField* field = schema_ ? schema_->resolve_field(attribute) : nullptr;
    // One equal value among those of the attribute is enough. An attribute the entry lacks ends in
    // Compare False, not in an error, and the given value is converted by the field's rules before
    // it is compared.
    for (const store::EntryAttribute& a : found->second.attributes) {
      if (!foundation::equals_ignore_case(a.name, attribute)) continue;
      for (const store::EntryValue& v : a.values) {
        if (same_value(field, v, store_value(field, value))) return {kLdapCompareTrue, "Compare True"};
      }
    }
    return {kLdapCompareFalse, "Compare False"};
  }

  // Adds an entry from "name: value" pairs.
  void put(const std::string& dn, const std::vector<std::pair<std::string, std::string>>& values) {
    store::Entry entry;
    entry.dn = dn;
    for (const auto& [name, value] : values) {
      const schema::SchemaField* field = schema_ ? schema_->resolve_field(name) : nullptr;
      // One call per pair, so a name given twice, like the two mail addresses of alice, keeps both
      // values.
      store::db_entry_add_list(entry, store::kTagAdd, name, {store_value(field, value)});
    }
    // The normal form is dereferenced unchecked, so the DN must be valid. An entry already under
    // this key is overwritten, and no parent is required.
    entries[store::dn_key(*store::dn_normal_form(dn))] = std::move(entry);
  }
  // The values of one attribute of a stored entry, as texts.
  std::vector<std::string> values(const std::string& dn, const std::string& name) {
    std::vector<std::string> out;
    auto found = entries.find(store::dn_key(*store::dn_normal_form(dn)));
    // A missing entry gives the same empty list as a missing attribute; a test that must tell them
    // apart has to look in entries.
    if (found == entries.end()) return out;
    for (const store::EntryAttribute& a : found->second.attributes) {
      if (!foundation::equals_ignore_case(a.name, name)) continue;
      for (const store::EntryValue& v : a.values) out.emplace_back(v.text());
    }
    return out;
  }

  struct RenameCall {
    std::string dn;
    std::string new_rdn;
    bool delete_old = false;
    std::optional<std::string> new_superior;
  };

  std::map<std::string, store::Entry> entries;
  std::set<std::string> referral_dns;  // dn_keys answered with a referral
  // While set, this is the answer of add, modify and rename; the other calls ignore it.
  std::optional<store::StoreResult> forced;
  std::vector<store::StoreResult> remove_answers;  // answers before the real remove
  // Counts add, modify, remove, rename and compare, including refused ones, so zero shows that a
  // handler stopped before it reached any of them.
  int calls = 0;
  std::optional<std::string> last_user;
  // Stays at -1 until compare is called.
  int last_hidden = -1;
  std::string last_context;
  std::optional<store::Entry> last_entry;
  std::optional<RenameCall> last_rename;

 private:
  // Returns true when the caller must stop. It then fills both the reason and the referral list of
  // the speed object, replacing an earlier list; nothing in this class clears that list
  // afterwards.
  bool referral(store::DATA_SPEED& speed, std::string_view dn, store::StoreResult& why) {
    if (!referral_dns.count(store::dn_key(dn))) return false;
    speed.referrals = {{"ldap://other.example.com/" + std::string(dn)}};
    why = {kLdapReferral, "LDAP Referral"};
    return true;
  }
  schema::Schema* schema_;
};

inline constexpr const char* kPeople = "ou=people,dc=example,dc=com";
inline constexpr const char* kAlice = "uid=alice,ou=people,dc=example,dc=com";

// Shipped schema in a temporary folder, a small tree, and users:
//   writer: every right below ou=people (hidden level 0); search only above
//   reader: search only; adder: ADD only; editor: ADD and DEL without the
//   MODIFY keyword; mover: MODRN on ou=people only; nobody: no rights.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the string must be writable, and
    // the folder is known only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-update-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::filesystem::copy(std::string(KESTRUNE_SOURCE_DIR) + "/dist/schema", dir_ + "/schema",
                          std::filesystem::copy_options::recursive);
    ASSERT_NE(schema_.load(dir_ + "/schema", "schema.dat").code, -1);
    // Must follow the schema load, because put() looks up each field to convert its value.
    build_tree();

    writer_ = user({{"*ou=people,dc=example,dc=com", kRightAll}, {"*", kRightSearch}});
    reader_ = user({{"*", kRightSearch}});
    adder_ = user({{"*", kRightAdd | kRightSearch}});
    editor_ = user({{"*", kRightAdd | kRightDel}});
    // The order of the rules matters: the first pattern takes the entries below ou=people, so the
    // rename right in the second reaches only ou=people itself.
    mover_ = user({{"*,ou=people,dc=example,dc=com", kRightSearch}, {"*ou=people,dc=example,dc=com", kRightModrn}});
    nobody_ = user({});
    admin_ = user({{"*", kRightsAdministrator}});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A fresh store holding the small tree.
  void build_tree() {
    // Destroys the previous store, so a context made earlier would hold a dangling pointer; call
    // context() again after rebuilding the tree.
    store_ = std::make_unique<FakeStore>(&schema_);
    store_->put("dc=example,dc=com", {{"objectClass", "organization"}, {"dc", "example"}});
    store_->put(kPeople, {{"objectClass", "organizationalUnit"}, {"ou", "people"}});
    store_->put("ou=groups,dc=example,dc=com", {{"objectClass", "organizationalUnit"}, {"ou", "groups"}});
    store_->put(kAlice, {{"objectClass", "inetOrgPerson"},
                         {"uid", "alice"},
                         {"cn", "Alice Smith"},
                         {"sn", "Smith"},
                         {"mail", "alice@example.com"},
                         {"mail", "a.smith@example.com"},
                         {"userPassword", "{SSHA}c2VjcmV0c2FsdHNhbHQ="}});
    store_->put("cn=staff,ou=groups,dc=example,dc=com",
                {{"objectClass", "posixGroup"}, {"cn", "staff"}, {"gidNumber", "100"}});
  }

  // An empty rule list makes a user without rights. The records share one name and differ only in
  // their rules, whose order is kept.
  static std::shared_ptr<UserRecord> user(std::vector<ScopeRule> rules) {
    auto record = std::make_shared<UserRecord>();
    record->name = "cn=test";
    record->rules = std::move(rules);
    return record;
  }

  // The context holds plain pointers to the fixture's store and speed object and to the user
  // record, so it must not outlive them. An empty user pointer gives a null user.
  UpdateContext context(const std::shared_ptr<UserRecord>& as, int version = 3) {
    UpdateContext c;
    c.store = store_.get();
    c.speed = &speed_;
    c.user = as.get();
    c.protocol_version = version;
    c.bound_name = "uid=writer,dc=example,dc=com";
    c.operation_context = "127.0.0.1";
    c.identity = "1:1";
    c.delete_retry_seconds = 0;
    return c;
  }

  // A request as a client sends it, decoded by the server's own reader.
  static std::unique_ptr<LdapMessage> decode(int operation, const BerBuffer& body) {
    // The encoder must be told whether the operation's body is constructed or primitive. The table
    // decides, and an operation without a row counts as constructed.
    bool form = true;
    for (const auto& row : kLdapOperations) {
      if (row.number == operation) form = row.constructed;
    }
    LdapDecodeResult result = ldap_decode_message(ldap_encode_message(operation, body, form, 7), false, false);
    // A fatal assertion cannot be used in a function that returns a value, so after a failed
    // decode the test goes on with whatever message the result holds.
    EXPECT_EQ(result.status, LdapDecodeStatus::kMessage);
    return std::move(result.message);
  }

  std::string dir_;
  schema::Schema schema_;

 public:  // the case tables name the users by member pointer
  std::unique_ptr<FakeStore> store_;
  // Shared by every context of one test, so referrals set by one call can still be seen after the
  // next.
  store::DATA_SPEED speed_{foundation::current_thread_identity()};
  std::shared_ptr<UserRecord> writer_, reader_, adder_, editor_, mover_, nobody_, admin_;
};

}  // namespace kestrune::ldap::update_testing
