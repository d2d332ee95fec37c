// Operational attributes: the values the server itself writes into every
// entry it stores (who created and last changed it and when, the client
// address it came from, its expiry in a dynamic subtree). They are written
// during validation, as the structures' system members, so every add and
// modify path maintains them the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "schema/schema.h"
#include "store/entry.h"

namespace kestrune::store {

// The dynamic subtrees (time-to-live entries). Validation asks whether an
// entry lies in one and registers its new expiry there.
class DynamicExpiry {
 public:
  virtual ~DynamicExpiry() = default;
  // The subtree's minimum time to live in seconds when `dn` lies in a
  // dynamic subtree, else nothing.
  virtual std::optional<std::int64_t> minimum_ttl(std::string_view dn) const = 0;
  // Records `expiry` (seconds since 1970) for `dn`; returns the expiry
  // registered before, 0 when none.
  virtual std::int64_t register_expiry(std::string_view dn, std::int64_t expiry) = 0;
};

// Who is storing the entry and from where.
struct OperationContext {
  // The bound user's name; none for internal callers (import, replication).
  std::optional<std::string> user;
  // The client's address, lower-cased (schema::lower_case_client_address);
  // empty for internal callers.
  std::string client_address;
  // The current time in seconds since 1970 UTC; none means the clock. Tests
  // and replays set it.
  std::optional<std::int64_t> now;
  DynamicExpiry* dynamic = nullptr;
};

// The author name written into `creatorsName` and `modifiersName`: "dc=guest"
// for an anonymous (empty) name, "dc=<name>" for a name without "=", the name
// itself for a DN, "dc=(unknown)" without a user context.
std::string author_name(const std::optional<std::string>& user);

// A fresh random (version 4) UUID in its text form, for `entryUUID`; empty
// when no random bytes could be had.
std::string new_entry_uuid();

// The UTC time in the stored timestamp form (24-hour, "yyyymmddHHMMZ").
std::string directory_timestamp(std::int64_t seconds);

// Writes the operational attribute `member` names, when it names one:
// `entryTtl`, `entryIP`, `modifyTimestamp`, `modifiersName` (rewritten on
// every store) and `createTimestamp`, `creatorsName`, `entryUUID` (added
// only when the entry lacks them). Values the server writes carry tag kTagReplace when the
// attribute is new; the attributes' state becomes kStateAllowed. With
// `entryTtl`, the expiry registered before is stored in `previous_expiry`
// (when given). False when `member` is no operational attribute or nothing
// applied (no dynamic subtree, no client address).
bool maintain_operational_attribute(std::string_view member, Entry& entry, const OperationContext& context,
                                    std::int64_t now, std::int64_t* previous_expiry);

}  // namespace kestrune::store
