// Change replay; see replay.h.
#include "exchange/backup/replay.h"

#include "ldap/service/update_common.h"
#include "schema/schema.h"
#include "store/data_bank.h"
#include "store/entry.h"

namespace kestrune::exchange::backup {
namespace {

// Changes made by a replay are signed with this author.
const std::optional<std::string> kReplayAuthor = std::string("cn=restore_to");

// Carries one LDIF change record into the store and reports the result as a code plus a message.
// Adds, deletes and renames map onto one store call each. A modify first reads the stored entry,
// has the record's modifications worked out against it, and writes only the resulting changes.
// Added and modified values are converted by the schema field of their attribute on the way in.
store::EntryAttribute attribute_of(store::DataBank& bank, const std::string& name,
                                   const std::vector<std::string>& values, int tag) {
  store::EntryAttribute attribute;
  attribute.tag = tag;
  attribute.name = name;
  const schema::SchemaField* field = bank.schema().resolve_field(name);
  for (const std::string& value : values) attribute.values.push_back(ldap::store_value(field, value));
  return attribute;
}

int modify(store::DataBank& bank, const LdifChangeRecord& record, std::string& message) {
  store::StoreResult why;
  std::optional<store::Entry> stored = bank.read_entry(nullptr, record.dn, &why);
  if (!stored) {
    // A failed read that carries code 0 must not leave here as 0, which the caller takes as
    // applied, so it becomes "no such object".
    message = why.message.empty() ? "no such entry" : why.message;
    return why.code == 0 ? store::kResultNoSuchObject : why.code;
  }
  store::Entry requested;
  requested.dn = record.dn;
  for (const LdifModification& modification : record.modifications) {
    const int tag = modification.op == LdifModifyOp::kAdd      ? ldap::kChangeAdd
                    : modification.op == LdifModifyOp::kDelete ? ldap::kChangeDelete
                                                               : ldap::kChangeReplace;
    requested.attributes.push_back(attribute_of(bank, modification.name, modification.values, tag));
  }
  store::Entry changes;
  // The store is given what this call puts in changes, not the record's own list; a modification
  // that cannot be applied ends here, before anything is written.
  foundation::Result applied = ldap::apply_modifications(*stored, requested, record.dn, &bank.schema(), changes);
  if (!applied.ok()) {
    message = std::move(applied.message);
    return applied.code;
  }
  store::StoreResult result = bank.modify(nullptr, record.dn, std::move(changes), kReplayAuthor, "");
  message = result.message;
  return result.code;
}

}  // namespace

int replay_change(store::DataBank& bank, const LdifChangeRecord& record, std::string& message) {
  store::StoreResult result;
  switch (record.type) {
    case LdifChangeType::kAdd: {
      store::Entry entry;
      entry.dn = record.dn;
      for (const LdifAttribute& attribute : record.attributes) {
        entry.attributes.push_back(attribute_of(bank, attribute.name, attribute.values, store::kTagAdd));
      }
      result = bank.add(nullptr, record.dn, std::move(entry), kReplayAuthor, "");
      break;
    }
    // Returns directly because modify() fills message itself; the shared ending below would
    // overwrite it with the text of an unused result.
    case LdifChangeType::kModify:
      return modify(bank, record, message);
    case LdifChangeType::kDelete:
      result = bank.remove(nullptr, record.dn);
      break;
    case LdifChangeType::kModRdn: {
      // Stays empty when the record names no new superior. Otherwise it is a view into the
      // record's own string, which outlives the call.
      std::optional<std::string_view> superior;
      if (record.new_superior) superior = *record.new_superior;
      result = bank.rename(nullptr, record.dn, record.new_rdn, record.delete_old_rdn, superior);
      break;
    }
  }
  message = result.message;
  return result.code;
}

}  // namespace kestrune::exchange::backup
