// Records as LDAP requests: encoded as a client would send them, decoded by
// the server's own reader, answered by the request cores.
#include "exchange/import_target.h"

#include <chrono>

#include "foundation/thread_identity.h"
#include "ldap/protocol/ldap_message.h"
#include "ldap/service/ldap_setup.h"
#include "ldap/service/update_common.h"
#include "schema/schema.h"
#include "foundation/log.h"
#include "ldap/protocol/result_codes.h"
#include "store/bin.h"
#include "store/data_access.h"
#include "store/data_bank.h"
#include "store/speed_index.h"

namespace kestrune::exchange {
namespace {

// Applies LDIF records to the loaded directory by encoding each as an LDAP request, decoding it
// again and passing it to the matching request function under a given user. A write batch gathers
// the resulting disk writes; they go out about once a second while records arrive, and finally
// through flush() or the destructor. The factory at the end checks that the directory is loaded
// and the user exists before it hands out a target. Existing entries can be read back as LDIF
// attributes through the same store.
std::vector<ldap::LdapAttribute> client_attributes(const std::vector<LdifAttribute>& attributes) {
  std::vector<ldap::LdapAttribute> out;
  for (const LdifAttribute& attribute : attributes) out.push_back(ldap::LdapAttribute{attribute.name, attribute.values});
  return out;
}

std::vector<ldap::LdapChange> client_changes(const std::vector<LdifModification>& modifications) {
  std::vector<ldap::LdapChange> out;
  for (const LdifModification& modification : modifications) {
    // The numbers are those of the LDAP modify request: 0 add, 1 delete, 2 replace.
    int operation = modification.op == LdifModifyOp::kAdd ? 0 : modification.op == LdifModifyOp::kDelete ? 1 : 2;
    out.push_back(ldap::LdapChange{operation, modification.name, modification.values});
  }
  return out;
}

// One target holds one batch, one speed handle and unlocked state, so it belongs to a single
// thread; parallel imports need a target per thread.
class DirectoryImportTarget : public ImportTarget {
 public:
  DirectoryImportTarget(std::shared_ptr<ldap::LdapShared> shared, ldap::UserRef user, std::string user_name,
                        std::string operation_context)
      : shared_(std::move(shared)),
        store_(ldap::ldap_shared_update_store(shared_)),
        user_(std::move(user)),
        user_name_(std::move(user_name)),
        operation_context_(std::move(operation_context)),
        speed_(foundation::current_thread_identity()) {
    // Paired with sp_unregister() in the destructor; the handle is passed along with each request
    // and read in between.
    store::sp_register(speed_);
  }
  ~DirectoryImportTarget() override {
    // Writes what is still pending when the owner never called flush(), while the speed handle is
    // still registered.
    flush();
    store::sp_unregister(speed_);
  }

  // Returns the record's own result. A failed disk write is only remembered here and comes out of
  // the next flush().
  ImportResult apply(const LdifChangeRecord& change) override {
    // Made at the first record rather than in the constructor, so that it starts on the thread
    // that applies the records, and made anew after a flush().
    if (!batch_) {
      batch_ = std::make_unique<store::BinWriteBatch>();
      flushed_ = std::chrono::steady_clock::now();
    }
    ImportResult result = apply_now(change);
    // Looked at only after a record: with records at 0.2, 0.9 and 1.1 seconds, the third one
    // triggers the write. Records after the last write wait for flush().
    if (std::chrono::steady_clock::now() - flushed_ >= std::chrono::seconds(1)) {
      // write_pending() stands on the left so that it runs even when an earlier write failed; the
      // other way round, the first failure would stop all later periodic writes.
      write_failed_ = !write_pending() || write_failed_;
      // Taken again after the write, so a slow disk still leaves a second of work between two
      // writes.
      flushed_ = std::chrono::steady_clock::now();
    }
    return result;
  }

  // Without a batch there is nothing to write and the result is success. Otherwise it reports a
  // failure of this write or of any periodic one since the last flush(), then forgets both batch
  // and failure.
  ImportResult flush() override {
    if (!batch_) return {};
    bool failed = !write_pending() || write_failed_;
    batch_.reset();
    write_failed_ = false;
    if (failed) return {ldap::kLdapOther, "Failed to write the imported records to disk"};
    return {};
  }

 private:
  // The remembered bins, then the exact record counter (kept a block ahead
  // meanwhile). A store that writes nothing (the fast import's, in memory)
  // remembers no bins and gets no counter file either.
  bool write_pending() {
    // Asked before the flush, because it decides whether there was anything to write and so
    // whether the counter file is due.
    const bool changed = batch_->pending() > 0;
    bool ok = batch_->flush();
    if (changed && !shared_->bank->access().save_record_counter()) ok = false;
    if (!ok) foundation::log_error("SUCK: Failed to write the imported records to disk");
    return ok;
  }

  // Works in two steps around the same record type: the first switch builds the request body, the
  // second picks the function that carries it out. A new record type needs a case in both.
  ImportResult apply_now(const LdifChangeRecord& change) {
    int operation = 0;
    ldap::BerBuffer body;
    bool constructed = true;
    switch (change.type) {
      case LdifChangeType::kAdd:
        operation = ldap::kLdapAddRequest;
        body = ldap::ldap_encode_add_request(change.dn, client_attributes(change.attributes));
        break;
      case LdifChangeType::kModify:
        operation = ldap::kLdapModifyRequest;
        body = ldap::ldap_encode_modify_request(change.dn, client_changes(change.modifications));
        break;
      case LdifChangeType::kDelete:
        operation = ldap::kLdapDelRequest;
        body = ldap::ldap_encode_delete_request(change.dn);
        // A delete request is just the DN as a primitive value, while the other requests are
        // sequences and so constructed.
        constructed = false;
        break;
      case LdifChangeType::kModRdn:
        operation = ldap::kLdapModDnRequest;
        body = ldap::ldap_encode_modify_dn_request(
            change.dn, change.new_rdn, change.delete_old_rdn,
            change.new_superior ? std::optional<std::string_view>(*change.new_superior) : std::nullopt);
        break;
    }
    std::string octets = ldap::ldap_encode_message(operation, body, constructed, 1);
    ldap::LdapDecodeResult decoded = ldap::ldap_decode_message(octets, false, true);
    // A record that does not survive the round trip fails alone with a protocol error, before any
    // request function has seen it.
    if (decoded.status != ldap::LdapDecodeStatus::kMessage || !decoded.message)
      return {ldap::kLdapProtocolError, "The record does not make a request"};
    ldap::UpdateContext context = make_context();
    ldap::UpdateOutcome outcome;
    switch (change.type) {
      case LdifChangeType::kAdd:
        outcome = ldap::add_request(context, *decoded.message);
        break;
      case LdifChangeType::kModify:
        outcome = ldap::modify_request(context, *decoded.message);
        break;
      case LdifChangeType::kDelete:
        outcome = ldap::delete_request(context, *decoded.message);
        break;
      case LdifChangeType::kModRdn:
        outcome = ldap::modrdn_request(context, *decoded.message);
        break;
    }
    return {outcome.code, outcome.message};
  }

 public:
  // Gives nothing both for a DN that cannot be normalised and for an entry that cannot be read;
  // the reason is not passed on.
  std::optional<std::vector<LdifAttribute>> read(std::string_view dn) override {
    store::StoreResult why;
    std::optional<std::string> normal = ldap::update_normal_dn(dn);
    if (!normal) return std::nullopt;
    std::optional<store::Entry> entry = store_->read_entry(speed_, *normal, why);
    if (!entry) return std::nullopt;
    schema::Schema* schema = store_->schema();
    std::vector<LdifAttribute> attributes;
    for (const store::EntryAttribute& attribute : entry->attributes) {
      const schema::SchemaField* field = schema ? schema->resolve_field(attribute.name) : nullptr;
      // The server keeps these itself; a client may not write them back.
      if (field != nullptr && (field->flags & schema::kFlagSystemMod) != 0) continue;
      // The schema's spelling of the name wins; an attribute the schema does not know keeps its
      // stored name.
      LdifAttribute out{field ? field->name : attribute.name, {}};
      for (const store::EntryValue& value : attribute.values) out.values.emplace_back(value.text());
      attributes.push_back(std::move(out));
    }
    return attributes;
  }

  bool ready() const { return store_ != nullptr; }

 private:
  // The context holds bare pointers to this target's store, user and speed handle, so it must not
  // outlive the target; apply_now() makes a fresh one per record.
  ldap::UpdateContext make_context() {
    ldap::UpdateContext context;
    context.store = store_.get();
    context.speed = &speed_;
    context.user = user_.get();
    context.bound_name = user_name_;
    context.operation_context = operation_context_;
    context.identity = foundation::identity_text(foundation::current_thread_identity());
    context.shell.users = shared_->users;
    context.shell.temp_path = shared_->temp_path;
    return context;
  }

  // Declared before store_, which the constructor builds from it, and therefore destroyed after
  // it.
  std::shared_ptr<ldap::LdapShared> shared_;
  std::unique_ptr<ldap::UpdateStore> store_;
  ldap::UserRef user_;
  std::string user_name_;
  std::string operation_context_;
  store::DATA_SPEED speed_;
  std::unique_ptr<store::BinWriteBatch> batch_;  // made on the applying thread
  std::chrono::steady_clock::time_point flushed_;
  bool write_failed_ = false;
};

}  // namespace

// Returns null with a reason in error, or a target that is ready for use.
std::unique_ptr<ImportTarget> directory_import_target(std::shared_ptr<ldap::LdapShared> shared,
                                                      std::string_view user, std::string operation_context,
                                                      std::string& error) {
  if (!shared || !shared->bank || !shared->bank->ready()) {
    error = "The directory is not loaded";
    return nullptr;
  }
  // The user is looked up before the target is built, so an unknown name registers no speed
  // handle.
  ldap::UserRef record = shared->users->find_user(user);
  if (!record) {
    error = "No user '" + std::string(user) + "' in user.dat to import with";
    return nullptr;
  }
  auto target = std::make_unique<DirectoryImportTarget>(shared, record, std::string(user), std::move(operation_context));
  if (!target->ready()) {
    error = "The directory is not loaded";
    return nullptr;
  }
  return target;
}

}  // namespace kestrune::exchange
