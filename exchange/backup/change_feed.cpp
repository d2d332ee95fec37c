// Store changes as StoredChange; see change_feed.h.
#include "exchange/backup/change_feed.h"

#include <array>
#include <mutex>

#include "foundation/strings.h"
#include "store/change_hooks.h"
#include "store/bin_record.h"
#include "store/data_access.h"
#include "store/entry.h"

namespace kestrune::exchange::backup {

// Turns the store's change events into StoredChange pictures and hands them to a subscriber. The
// listener set by watch_store_changes calls picture_of, which reads the record images through
// attributes_of and names_of, and passes the result to the sink. Subscription and listener share
// State: the subscription owns it, the listener holds it weakly, and the guard is held during both
// the sink call and stop(). So stop() waits for a running sink call, and a sink must not call
// stop() itself.
struct ChangeSubscription::State {
  std::mutex guard;
  ChangeSink sink;  // empty once stopped
};

namespace {

// What the store writes on every store (the operational attributes a
// client may not set, RFC 4512 NO-USER-MODIFICATION): a replay, here or on
// another server, writes them afresh and would be refused for giving them.
constexpr std::array kStoreMaintained = {"createTimestamp", "creatorsName", "modifyTimestamp", "modifiersName",
                                         "entryIP",         "entryUUID"};

std::vector<LdifAttribute> attributes_of(const store::DataAccess& access, std::string_view image) {
  std::vector<LdifAttribute> out;
  // An empty image, like one that yields no entry, gives an empty list rather than an error.
  if (image.empty()) return out;
  auto entry = store::entry_of_record(access.catalog(), image, 0, access.bins_directory());
  if (!entry) return out;
  for (const store::EntryAttribute& attribute : entry->attributes) {
    if (is_store_maintained(attribute.name)) continue;
    auto field = access.catalog().field_for_name(attribute.name);
    LdifAttribute written{attribute.name, {}};
    for (const store::EntryValue& value : attribute.values) {
      // Fields the catalog marks binary give their raw bytes; others, including names the catalog
      // doesn't know, give their text form.
      written.values.emplace_back(field && field->binary ? std::string_view(value.bytes) : value.text());
    }
    out.push_back(std::move(written));
  }
  return out;
}

// Names only: the replaced image's value files may be gone already, and
// which attributes it had is all a modify record needs of it.
std::vector<std::string> names_of(const store::DataAccess& access, std::string_view image) {
  std::vector<std::string> names;
  if (image.empty()) return names;
  auto record = store::parse_record(image, image.size(), 0);
  if (!record) return names;
  for (const store::RecordAttribute& attribute : record->attributes) {
    auto field = access.catalog().field_for_id(attribute.field_id);
    if (field && !is_store_maintained(field->name)) names.push_back(field->name);
  }
  return names;
}

StoredChange picture_of(const store::DataAccess& access, const store::ChangeEvent& event) {
  StoredChange change;
  change.dn = event.dn;
  change.from_replication = event.no_journal;
  switch (event.kind) {
    case store::ChangeKind::Add:
      change.kind = StoredChange::Kind::kAdd;
      change.attributes = attributes_of(access, event.record);
      break;
    case store::ChangeKind::Modify: {
      change.kind = StoredChange::Kind::kModify;
      change.attributes = attributes_of(access, event.record);
      // The old image has names only, so a loss is found by comparing names: with cn, mail and
      // title before and cn and mail now, removed becomes title. change.attributes must be filled
      // before this loop.
      for (const std::string& before : names_of(access, event.old_record)) {
        bool kept = false;
        for (const LdifAttribute& now : change.attributes) {
          if (foundation::equals_ignore_case(now.name, before)) kept = true;
        }
        if (!kept) change.removed.push_back(before);
      }
      break;
    }
    case store::ChangeKind::Remove:
      change.kind = StoredChange::Kind::kRemove;
      break;
    case store::ChangeKind::Rename:
      change.kind = StoredChange::Kind::kRename;
      change.old_dn = event.old_dn;
      change.new_rdn = event.new_rdn;
      change.delete_old_rdn = event.delete_old_rdn;
      change.new_superior = event.new_superior;
      break;
  }
  return change;
}

}  // namespace

// Both attributes_of and names_of filter through this test, so a maintained attribute shows up
// neither as present nor as removed. Case is ignored, as LDAP attribute names are
// case-insensitive.
bool is_store_maintained(std::string_view attribute_name) {
  for (const char* name : kStoreMaintained) {
    if (foundation::equals_ignore_case(attribute_name, name)) return true;
  }
  return false;
}

void ChangeSubscription::stop() {
  if (!state_) return;
  std::lock_guard<std::mutex> hold(state_->guard);
  state_->sink = nullptr;
}

ChangeSubscription watch_store_changes(store::DataAccess& access, ChangeSink sink) {
  ChangeSubscription subscription;
  subscription.state_ = std::make_shared<ChangeSubscription::State>();
  subscription.state_->sink = std::move(sink);
  // The store keeps the listener, so a shared pointer in it would keep State and the sink alive
  // after the subscription is gone.
  std::weak_ptr<ChangeSubscription::State> weak = subscription.state_;
  access.hooks().add_listener([weak, &access](const store::ChangeEvent& event) {
    auto state = weak.lock();
    if (!state) return;
    std::lock_guard<std::mutex> hold(state->guard);
    // stop() may have emptied the sink between the lock of the weak pointer and the guard, so it
    // is tested only under the guard.
    if (state->sink) state->sink(picture_of(access, event));
  });
  return subscription;
}

}  // namespace kestrune::exchange::backup
