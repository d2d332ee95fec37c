// Shared pieces of the search tests: filters and search requests encoded as
// a client encodes them, the shipped schema, and a directory in memory that
// the search core reads through its SearchStore.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/strings.h"
#include "ldap/protocol/ber.h"
#include "ldap/protocol/ldap_message.h"
#include "ldap/service/search.h"
#include "schema/schema.h"
#include "store/dn.h"
#include "store/entry.h"

namespace kestrune::ldap::search_testing {

// Builds BER by hand for the requests and reads BER back from the answers, with an in-memory store
// between the two. The f_ helpers nest this function to form filters, search_message() wraps one
// in a complete request and passes it through the message decoder, and decode_entry() turns a sent
// body into names and values. FakeSearchStore selects entries by scope alone and leaves every
// decision on an entry to the visitor it is given, while counters and recorded arguments let tests
// see what was asked of it.
inline std::string tlv(std::uint8_t identifier, const std::string& contents) {
  BerBuffer buffer;
  buffer.put_header(identifier, contents.size());
  buffer.put_bytes(contents);
  return buffer.release();
}
inline std::string octets(const std::string& text) { return tlv(kBerOctetString, text); }
inline std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += part;
  return out;
}

// Filters (RFC 4511 4.5.1.7).
inline std::string f_and(const std::vector<std::string>& parts) { return tlv(0xA0, join(parts)); }
inline std::string f_or(const std::vector<std::string>& parts) { return tlv(0xA1, join(parts)); }
// Holds exactly one complete filter, where the and/or forms take a run of them.
inline std::string f_not(const std::string& part) { return tlv(0xA2, part); }
// The context tag replaces the SEQUENCE tag of the attribute and value pair, so the two octet
// strings follow it directly. The ordering and approximate forms differ in the tag alone.
inline std::string f_eq(const std::string& a, const std::string& v) { return tlv(0xA3, octets(a) + octets(v)); }
inline std::string f_ge(const std::string& a, const std::string& v) { return tlv(0xA5, octets(a) + octets(v)); }
inline std::string f_le(const std::string& a, const std::string& v) { return tlv(0xA6, octets(a) + octets(v)); }
inline std::string f_approx(const std::string& a, const std::string& v) { return tlv(0xA8, octets(a) + octets(v)); }
// A primitive element whose contents are the attribute name itself; wrapping the name in octets()
// would make the inner header part of the name.
inline std::string f_present(const std::string& a) { return tlv(0x87, a); }
// Pieces must come in the order initial, any, final. An absent optional writes nothing, whereas an
// empty string writes an empty piece. For "cn" with initial "a" the result is 0xA4 holding the
// octet string "cn" and a 0x30 sequence with the single piece 0x80 "a".
inline std::string f_sub(const std::string& a, std::optional<std::string> initial, std::vector<std::string> any,
                         std::optional<std::string> final_part) {
  std::string parts;
  if (initial) parts += tlv(0x80, *initial);
  for (const std::string& piece : any) parts += tlv(0x81, piece);
  if (final_part) parts += tlv(0x82, *final_part);
  return tlv(0xA4, octets(a) + tlv(0x30, parts));
}
inline std::string f_ext(std::optional<std::string> rule, std::optional<std::string> type, const std::string& value,
                         bool dn_attributes = false) {
  std::string parts;
  if (rule) parts += tlv(0x81, *rule);
  if (type) parts += tlv(0x82, *type);
  parts += tlv(0x83, value);
  // BER writes a true boolean as one octet, here 0xFF. False is the default of this field and is
  // left out.
  if (dn_attributes) parts += tlv(0x84, std::string(1, '\xFF'));
  return tlv(0xA9, parts);
}

// The filter element as the message decoder hands it over.
inline std::unique_ptr<BerList> decode_wrapped(const std::string& filter) { return ber_decode(tlv(0x30, filter)); }

// The defaults describe a search of the whole subtree without limits, for all user attributes of
// whatever has an objectClass.
struct SearchArgs {
  std::string base;
  // 0 is the base alone, 1 one level below it, 2 the whole subtree. Other numbers are encoded as
  // they are, so that a test can send an invalid scope.
  int scope = 2;
  int deref = 0;
  std::uint32_t size_limit = 0;
  std::uint32_t time_limit = 0;
  bool types_only = false;
  std::string filter = f_present("objectClass");
  std::vector<std::string> attributes;
};

// A whole SearchRequest through the real envelope decoder.
inline std::unique_ptr<LdapMessage> search_message(const SearchArgs& args) {
  // The fields of a SearchRequest are told apart by position, so these calls must keep their
  // order.
  BerBuffer body;
  body.put_octet_string(args.base);
  body.put_enumerated(static_cast<std::uint32_t>(args.scope));
  body.put_enumerated(static_cast<std::uint32_t>(args.deref));
  body.put_integer(args.size_limit);
  body.put_integer(args.time_limit);
  body.put_boolean(args.types_only);
  // The filter is already a complete element and goes in as raw bytes. This also lets a malformed
  // one reach the code under test.
  body.put_bytes(args.filter);
  std::string names;
  for (const std::string& name : args.attributes) names += octets(name);
  // Written even when no names are given: the list may be empty but not missing.
  body.put_bytes(tlv(0x30, names));
  std::string wire = ldap_encode_message(kLdapSearchRequest, body, true, 7);
  LdapDecodeResult decoded = ldap_decode_message(wire, true, false);
  EXPECT_EQ(decoded.status, LdapDecodeStatus::kMessage);
  return std::move(decoded.message);
}

// A decoded SearchResultEntry body.
struct SentEntry {
  std::string dn;
  // A list of pairs, not a map, so that the order on the wire and an attribute sent twice both
  // stay visible to the tests.
  std::vector<std::pair<std::string, std::vector<std::string>>> attributes;

  // Compares names with case, so "SN" does not find "sn". The pointer leads into this entry and is
  // valid only while the entry lives; nullptr means not sent, which differs from an empty list of
  // values.
  const std::vector<std::string>* values(std::string_view type) const {
    for (const auto& [name, values] : attributes) {
      if (name == type) return &values;
    }
    return nullptr;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& attribute : attributes) out.push_back(attribute.first);
    return out;
  }
};

inline SentEntry decode_entry(const BerBuffer& body) {
  SentEntry out;
  // The body comes without an outer header, so it is wrapped in a sequence first. Element 0 is
  // then the DN and element 1 the attribute list.
  std::unique_ptr<BerList> list = ber_decode(tlv(0x30, body.bytes()));
  EXPECT_TRUE(list && !list->failed());
  if (!list) return out;
  out.dn = std::string(list->string(0));
  const BerList* attributes = list->list(1);
  if (!attributes) return out;
  for (const BerElement& element : attributes->elements) {
    if (!element.list) continue;
    std::vector<std::string> values;
    // An attribute without a value set is kept with an empty list, so its name still shows up in
    // types().
    if (const BerList* set = element.list->list(1)) values = set->values();
    out.attributes.emplace_back(std::string(element.list->string(0)), std::move(values));
  }
  return out;
}

// The shipped schema, loaded from a copy in a temporary folder.
class ShippedSchema {
 public:
  ShippedSchema() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/kestrune-search-XXXXXX";
    dir_ = mkdtemp(pattern);
    std::filesystem::copy(std::string(KESTRUNE_SOURCE_DIR) + "/dist/schema", dir_ + "/schema",
                          std::filesystem::copy_options::recursive);
    // Only the code -1 counts as a failure to load.
    loaded_ = schema_.load(dir_ + "/schema", "schema.dat").code != -1;
  }
  ~ShippedSchema() { std::filesystem::remove_all(dir_); }
  schema::Schema& get() { return schema_; }
  bool loaded() const { return loaded_; }

 private:
  std::string dir_;
  schema::Schema schema_;
  bool loaded_ = false;
};

// Entries in memory; search answers every entry in scope in insertion order
// (filter evaluation is the store's and tested there), or `forced`.
class FakeSearchStore : public SearchStore {
 public:
  // The schema is borrowed and must outlive the store. It may be null: add() then stores each
  // value as text, and search() leaves the filter as it came.
  explicit FakeSearchStore(schema::Schema* schema) : schema_(schema) {}

  void add(const std::string& dn, const std::vector<std::pair<std::string, std::vector<std::string>>>& attributes) {
    store::Entry entry;
    entry.dn = dn;
    for (const auto& [name, values] : attributes) {
      const schema::SchemaField* field = schema_ ? schema_->resolve_field(name) : nullptr;
      for (const std::string& value : values) {
        // Binary values are passed with their length, which keeps zero octets inside and at the
        // end of a value.
        if (field && field->type == schema::kTypeBinary) {
          store::db_entry_add_list(entry, store::kTagAdd, name, value.data(), static_cast<std::int32_t>(value.size()));
        } else {
          store::db_entry_add_text(entry, store::kTagAdd, name, value);
        }
      }
    }
    // Adding the same DN twice replaces the entry but lists it twice in order, so a search would
    // then return it twice.
    order.push_back(dn);
    entries[store::dn_key(dn)] = std::move(entry);
  }

  schema::Schema* schema() override { return schema_; }
  store::SearchResult search(store::DATA_SPEED&, std::string_view base, const store::SearchOptions& options,
                             store::FilterNode& filter, const store::SearchVisitor& visitor) override {
    ++searches;
    last_options = options;
    // Rewrites the caller's filter tree in place, before the first admit call. The tree is not
    // evaluated afterwards.
    if (schema_) store::search_rearrange(filter, *schema_);
    std::vector<std::string> dns;
    store::SearchResult result;
    if (forced) {
      result = *forced;
      dns = result.dns;
      // The DNs were copied out to be run through the visitor like ordinary matches; left here,
      // they would reach the caller a second time in the result.
      result.dns.clear();
    } else if (!entries.count(store::dn_key(base))) {
      result.code = kLdapNoSuchObject;
      result.message = "'" + std::string(base) + "' does not exists";
      return result;
    } else {
      for (const std::string& dn : order) {
        // A scope other than base or one level is treated as the subtree, with the base itself
        // included.
        bool in = options.scope == store::kScopeBase ? store::dn_equal(dn, base)
                  : options.scope == store::kScopeOneLevel
                      ? store::dn_equal(store::dn_parent(dn), base)
                      : store::dn_is_under(dn, base, true);
        if (in) dns.push_back(dn);
      }
    }
    std::size_t matched = 0;
    for (const std::string& dn : dns) {
      store::SearchAdmission admission;
      if (visitor.admit) admission = visitor.admit(dn);
      // An entry that is not admitted does not count as a match, so it uses up none of the size
      // limit.
      if (!admission.test) continue;
      store::SearchMatch match;
      match.dn = dn;
      match.tag = admission.tag;
      if (admission.entry) {
        match.entry = read_entry_counted(dn);
        ++entries_handed;
      }
      ++matched;
      // A false from visit ends the search without setting size_limit_reached, since the limit is
      // tested after it.
      if (visitor.visit && !visitor.visit(match)) break;
      // Reached means equal, not exceeded: with a limit of 2 the flag is set on the second match
      // even if there is no third.
      if (options.size_limit > 0 && static_cast<int>(matched) >= options.size_limit) {
        result.size_limit_reached = true;
        break;
      }
    }
    return result;
  }
  // Leaves entries_read alone, so entries handed over with a match can be told from those fetched
  // by DN. A forced DN that was never added gives nullopt.
  std::optional<store::Entry> read_entry_counted(const std::string& dn) {
    auto found = entries.find(store::dn_key(dn));
    if (found == entries.end()) return std::nullopt;
    return found->second;
  }
  std::optional<store::Entry> read_entry(store::DATA_SPEED&, std::string_view dn) override {
    ++entries_read;
    auto found = entries.find(store::dn_key(dn));
    if (found == entries.end()) return std::nullopt;
    return found->second;
  }
  bool entry_exists(store::DATA_SPEED&, std::string_view dn) override { return entries.count(store::dn_key(dn)) != 0; }
  std::optional<std::string> default_base() override { return default_dn; }
  // Records the DN and reports success; the stored entryTtl stays as it was.
  store::StoreResult refresh_entry_ttl(store::DATA_SPEED&, std::string_view dn, const UserRecord*,
                                       std::string_view) override {
    refreshed.push_back(std::string(dn));
    return {};
  }

  // Keyed by dn_key(), so another spelling of a DN finds the same entry. The map sorts by key,
  // which is why order keeps the insertion order separately.
  std::map<std::string, store::Entry> entries;
  std::vector<std::string> order;
  std::optional<std::string> default_dn;
  // Once set, it answers every further search, even one whose base does not exist.
  std::optional<store::SearchResult> forced;
  std::vector<std::string> refreshed;
  store::SearchOptions last_options;
  int searches = 0;
  int entries_handed = 0;  // entries the search handed over with their match
  int entries_read = 0;    // entries read one by one by DN

 private:
  schema::Schema* schema_;
};

}  // namespace kestrune::ldap::search_testing
