// Change records of the day files; see change_record.h.
#include "exchange/backup/change_record.h"

#include <cstdio>

#include "exchange/backup/backup_format.h"
#include "exchange/ldif_writer.h"
#include "foundation/date_time.h"

namespace kestrune::exchange::backup {

// Builds an LDIF change record from a StoredChange and returns its text. Two comments carry the
// time, one readable in the given zone and one exact to the millisecond; instant_of in
// point_in_time.cpp reads the exact one back. The kind then decides which other fields are filled.
std::string change_record_text(const StoredChange& change, std::int64_t instant_ms, int zone_offset) {
  LdifChangeRecord record;
  foundation::TimeRecord when{instant_ms / 1000, zone_offset};
  char instant[40];
  // Milliseconds are padded to three digits: 1700000000005 becomes "1700000000.005".
  std::snprintf(instant, sizeof instant, "%lld.%03d", static_cast<long long>(instant_ms / 1000),
                static_cast<int>(instant_ms % 1000));
  record.comments = {kTimeComment + foundation::time_format(when, kTimeCommentPattern), kInstantComment + std::string(instant)};
  record.dn = change.dn;
  switch (change.kind) {
    case StoredChange::Kind::kAdd:
      record.type = LdifChangeType::kAdd;
      record.attributes = change.attributes;
      break;
    case StoredChange::Kind::kModify:
      record.type = LdifChangeType::kModify;
      for (const std::string& name : change.removed) record.modifications.push_back({LdifModifyOp::kDelete, name, {}});
      // Each current attribute is replaced whole, so the result doesn't depend on the values the
      // target held before.
      for (const LdifAttribute& attribute : change.attributes) {
        record.modifications.push_back({LdifModifyOp::kReplace, attribute.name, attribute.values});
      }
      break;
    case StoredChange::Kind::kRemove:
      record.type = LdifChangeType::kDelete;
      break;
    case StoredChange::Kind::kRename:
      record.type = LdifChangeType::kModRdn;
      // At replay the entry still has its old name, so the old DN replaces the new one set above.
      record.dn = change.old_dn;
      record.new_rdn = change.new_rdn;
      record.delete_old_rdn = change.delete_old_rdn;
      record.new_superior = change.new_superior;
      break;
  }
  return ldif_change_record(record);
}

}  // namespace kestrune::exchange::backup
