// The store as the apply pass's target; see store_target.h.
#include "replication/store_target.h"

#include "foundation/log.h"
#include "foundation/result.h"
#include "store/data_access.h"

namespace kestrune::replication {

std::optional<store::Entry> entry_of_change(const store::FieldCatalog& catalog, const ChangeFile& file,
                                            std::string& error) {
  auto record = store::parse_record(file.record, file.record.size(), 0, &error);
  // A record that parses but is marked cleared leaves `error` empty, so a text is supplied for the
  // caller's log line.
  if (!record || record->cleared) {
    if (error.empty()) error = "cleared record";
    return std::nullopt;
  }
  store::Entry entry;
  entry.dn = file.dn;
  // One index runs across the attributes and is not reset for each. If the first attribute has two
  // in-file values and the second has one, they take file.values 0, 1 and 2, so both loops must
  // keep record order.
  std::size_t next_value = 0;
  for (const store::RecordAttribute& attribute : record->attributes) {
    auto field = catalog.field_for_id(attribute.field_id);
    if (!field) {
      error = "Failed to locate Attribute Label - minfo_add_bin";
      return std::nullopt;
    }
    std::vector<store::EntryValue> values;
    for (const store::RecordValue& stored : attribute.values) {
      store::EntryValue value;
      if (stored.in_file) {
        if (next_value >= file.values.size()) {
          error = "fewer values than the record names";
          return std::nullopt;
        }
        value.bytes = file.values[next_value++].bytes;
        // Text values from the file end in a NUL, added only when missing: "abc" becomes four
        // bytes, and an empty value becomes a single NUL. Binary values keep their exact bytes.
        if (!stored.binary && (value.bytes.empty() || value.bytes.back() != '\0')) value.bytes.push_back('\0');
      } else {
        value.bytes = std::string(stored.data);
      }
      values.push_back(std::move(value));
    }
    store::db_entry_add_list(entry, store::kTagAdd, field->name, values);
  }
  // Leftover values mean that record and file disagree, so the entry is refused rather than built
  // with data dropped.
  if (next_value != file.values.size()) {
    error = "more values than the record names";
    return std::nullopt;
  }
  return entry;
}

namespace {

// The gate as the store's step; `refused` tells a refusal from a failure.
store::DataAccess::WriteStep step_of(const WriterGate& gate, bool& refused) {
  return {[&gate, &refused] {
            refused = gate.admit && !gate.admit();
            return !refused;
          },
          gate.applied};
}

}  // namespace

int StoreTarget::add(const std::string& origin, const ChangeFile& file, const WriterGate& gate) {
  std::string error;
  auto entry = entry_of_change(access_.catalog(), file, error);
  if (!entry) {
    foundation::log_error("REPLICATE: [%s] Error Adding Record: %s {%s} {res=%d}", origin.c_str(), file.dn.c_str(),
                          error.c_str(), foundation::kLdapOther);
    return foundation::kLdapOther;
  }
  foundation::log_debug("REPLICATE: Adding Record To database");
  // The change is the entry's whole new state, and the last-writer check
  // already chose it: one that exists (a concurrent add elsewhere, or the
  // add half of a modify whose remove was superseded) is replaced.
  // Each attempt checks the last writer again under its own hold of the
  // DN's lock: a local write may fall between the two.
  bool refused = false;
  const store::DataAccess::WriteStep step = step_of(gate, refused);
  store::StoreResult result = access_.add(speed_, file.dn, *entry, false, true, &step);
  if (result.code == foundation::kLdapEntryAlreadyExists) {
    result = access_.add(speed_, file.dn, std::move(*entry), true, true, &step);
  }
  if (refused) return kSuperseded;
  if (!result.ok()) {
    foundation::log_error("REPLICATE: [%s] Error Adding Record: %s {%s} {res=%d}", origin.c_str(), file.dn.c_str(),
                          result.message.c_str(), result.code);
    return result.code;
  }
  foundation::log_debug("REPLICATE: [%s] added: %s", origin.c_str(), file.dn.c_str());
  return 0;
}

int StoreTarget::remove(const std::string& origin, const std::string& dn, const WriterGate& gate) {
  bool refused = false;
  const store::DataAccess::WriteStep step = step_of(gate, refused);
  store::StoreResult result = access_.remove(speed_, dn, true, true, &step);
  if (refused) return kSuperseded;
  // Gone already (removed here too, concurrently): the change is done.
  if (result.code == foundation::kLdapNoSuchObject) return 0;
  if (!result.ok()) {
    foundation::log_error("REPLICATE: [%s] Error Deleting Record: %s {%s}", origin.c_str(), dn.c_str(), result.message.c_str());
    return result.code;
  }
  foundation::log_debug("REPLICATE: deleted: %s", dn.c_str());
  return 0;
}

}  // namespace kestrune::replication
