// Operational attributes written during validation; see operational_attributes.h.
#include "store/operational_attributes.h"

#include <cstdio>

#include "foundation/date_time.h"
#include "foundation/strings.h"
#include "platform/secure_random.h"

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

std::string new_entry_uuid() {
  unsigned char b[16] = {};
  if (!platform::secure_random_fill(b, sizeof b)) return std::string();
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4: random
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  char text[40];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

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
  if (equals_ignore_case(member, "entryUUID")) {
    // Given once, when the entry is first stored; modifies and renames
    // carry the stored value along.
    EntryAttribute* attribute = entry_find_attribute(entry, member);
    if (attribute != nullptr && !attribute->values.empty()) {
      attribute->state = kStateAllowed;
      return true;
    }
    const std::string uuid = new_entry_uuid();
    if (uuid.empty()) return false;
    set_only_value(entry, member, uuid);
    return true;
  }
  return false;
}

}  // namespace kestrune::store
