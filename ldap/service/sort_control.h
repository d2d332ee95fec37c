// Server-side sorting of search results (RFC 2891): the keys of the request
// control resolved against the schema, and the ordering of a DN list by them.
//
// The one idea: the search hands over the entries it found; each entry's
// key values are taken once, before sorting, so the comparator never
// touches the store, and a value the caller may not read on an entry sorts
// as no value at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"
#include "ldap/service/ldap_connection.h"
#include "schema/schema.h"
#include "store/entry.h"

namespace kestrune::ldap {

// sortResult codes (RFC 2891 1.2) this server gives, from the one table of
// result codes.
inline constexpr int kSortSuccess = foundation::kLdapSuccess;
inline constexpr int kSortNoSuchAttribute = foundation::kLdapNoSuchAttribute;
inline constexpr int kSortUnwilling = foundation::kLdapUnwillingToPerform;

// More keys than this are refused (53) before any is looked at: each key
// costs a pass over every entry's attributes for every comparison.
inline constexpr std::size_t kMostSortKeys = 32;

// True when a caller of `hidden_level` may order entries by `field`: the
// field can be read at that level and is not coded. Ordering by a field the
// caller cannot read would hand out its values one comparison at a time.
bool ldap_sortable_field(const schema::SchemaField* field, int hidden_level);

// Resolves every key's field (directly or through an alias) for a caller of
// `hidden_level`. Returns 0, or 16 when a key names no field the schema
// knows or one the caller may not read (ldap_sortable_field): such keys keep
// a null field, so both answer exactly alike.
int ldap_resolve_sort_keys(std::vector<SortKey>& keys, const schema::Schema* schema, int hidden_level);

// The value one entry sorts by for one key: the least of its values (RFC
// 2891 2), nothing when it has none or when the caller may not read the
// field on that entry.
struct SortValues {
  std::string dn;
  std::vector<std::optional<std::string>> keys;  // one per sort key
};

// Collects the key values of one entry (null: the entry is gone) for a
// caller whose hidden level on that entry is `hidden_level`.
SortValues ldap_sort_values(std::string_view dn, const store::Entry* entry, const std::vector<SortKey>& keys,
                            const schema::Schema* schema, int hidden_level);

// Orders two values of `field`'s syntax: text without case for strings, bit
// strings and DNs; numbers for integers, booleans and times; every other
// syntax compares equal. Negative, zero or positive.
int ldap_sort_compare_values(const schema::SchemaField& field, std::string_view a, std::string_view b);

// The sort comparator: key by key, an entry without a value sorting after
// one with (RFC 2891: absent values are larger than all others), reverse
// keys negated, then the DNs byte by byte so the order is total.
int ldap_sort_compare(const SortValues& a, const SortValues& b, const std::vector<SortKey>& keys);

// One entry to be ordered, as the search holds it.
struct SortItem {
  std::string_view dn;
  const store::Entry* entry = nullptr;  // null: the entry is gone
  int hidden_level = 0;                 // the caller's on this entry
};

// The sorted order of `items` by the keys, as indexes into `items`. Each
// entry's key values are taken once, before sorting.
std::vector<std::size_t> ldap_sort_order(const std::vector<SortItem>& items, const std::vector<SortKey>& keys,
                                         const schema::Schema* schema);

// Greater-or-equal position for a list view by value: the 0-based index of
// the first sorted entry whose first key value is at least `assertion`
// (the key's reverse flag ignored), or the number of entries. Entries without
// the value, and keys of a syntax with no ordering, are skipped.
std::size_t ldap_greater_or_equal_position(const std::vector<SortItem>& sorted, const SortKey& key,
                                           std::string_view assertion, const schema::Schema* schema);

}  // namespace kestrune::ldap
