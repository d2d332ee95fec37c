// Operational attributes written during validation; see operational_attributes.h.
#include "store/operational_attributes.h"

#include "foundation/date_time.h"
#include "foundation/strings.h"

namespace kestrune::store {

namespace {

// The attribute's only value becomes `text`; a missing attribute is added
// with kTagReplace, so a merge with the stored record keeps the new value.
void set_only_value(Entry& entry, std::string_view name, std::string_view text) {
  EntryAttribute* attribute = entry_find_attribute(entry, name);
  if (attribute == nullptr) {
    EntryAttribute fresh;
    fresh.tag = kTagReplace;
    fresh.name = std::string(name);
    entry.attributes.push_back(std::move(fresh));
    attribute = &entry.attributes.back();
  }
  attribute->values.clear();
  EntryValue value;
  value.bytes = std::string(text);
  value.bytes.push_back('\0');
  attribute->values.push_back(std::move(value));
  attribute->state = kStateAllowed;
}

// Keeps values the entry already has (a modify that sets them, or the
// stored ones merged in); adds the attribute only when it is missing.
void add_when_missing(Entry& entry, std::string_view name, std::string_view text) {
  EntryAttribute* attribute = entry_find_attribute(entry, name);
  if (attribute != nullptr && !attribute->values.empty()) return;
  set_only_value(entry, name, text);
}

}  // namespace

std::string author_name(const std::optional<std::string>& user) {
  if (!user) return "dc=(unknown)";
  if (user->empty()) return "dc=guest";
  if (user->find('=') == std::string::npos) return "dc=" + *user;
  return *user;
}

std::string directory_timestamp(std::int64_t seconds) {
  foundation::TimeRecord record;
  record.instant = seconds;
  record.offset = 0;
  return foundation::time_format(record, foundation::kDirectoryTimestampPattern);
}

bool maintain_operational_attribute(std::string_view member, Entry& entry, const OperationContext& context,
                                    std::int64_t now, std::int64_t* previous_expiry) {
  using foundation::equals_ignore_case;
  if (equals_ignore_case(member, "entryTtl")) {
    if (context.dynamic == nullptr || !entry.dn) return false;
    const std::optional<std::int64_t> ttl = context.dynamic->minimum_ttl(*entry.dn);
    if (!ttl) return false;
    const std::int64_t expiry = now + *ttl;
    set_only_value(entry, member, std::to_string(expiry));
    const std::int64_t before = context.dynamic->register_expiry(*entry.dn, expiry);
    if (previous_expiry) *previous_expiry = before;
    return true;
  }
  if (equals_ignore_case(member, "entryIP")) {
    if (context.client_address.empty()) return false;
    set_only_value(entry, member, context.client_address);
    return true;
  }
  if (equals_ignore_case(member, "modifyTimestamp")) {
    set_only_value(entry, member, directory_timestamp(now));
    return true;
  }
  if (equals_ignore_case(member, "modifiersName")) {
    set_only_value(entry, member, author_name(context.user));
    return true;
  }
  if (equals_ignore_case(member, "createTimestamp")) {
    add_when_missing(entry, member, directory_timestamp(now));
    return true;
  }
  if (equals_ignore_case(member, "creatorsName")) {
    add_when_missing(entry, member, author_name(context.user));
    return true;
  }
  return false;
}

}  // namespace kestrune::store
