// The update handlers' store interface over the directory's bank: what a
// session of a running server acts through. The bank answers referrals for
// the operations themselves; the read that modify makes first asks the same
// referral rules, so a DN that a rule covers answers 10 and never 32.
#include "ldap/service/ldap_connection.h"
#include "ldap/service/ldap_setup.h"
#include "ldap/service/update_common.h"
#include "store/data_bank.h"

namespace kestrune::ldap {

namespace {

// Adapts the UpdateStore interface to one DataBank: each call goes to the bank with the request's
// DATA_SPEED, and the bank's result goes back unchanged. Only read_entry adds steps of its own,
// checking referral rules first and supplying a reason when the bank gives none. The two factory
// functions below create an instance only over a ready bank, which the constructor relies on
// because it dereferences the bank without a check.
class BankUpdateStore : public UpdateStore {
 public:
  // The parameter is already moved from when bank_ is bound, so bank_ must read through shared_.
  // That works because shared_ is declared first; swapping the two members would dereference an
  // unset pointer.
  explicit BankUpdateStore(std::shared_ptr<LdapShared> shared) : shared_(std::move(shared)), bank_(*shared_->bank) {}

  schema::Schema* schema() override { return &bank_.schema(); }

  std::optional<store::Entry> read_entry(store::DATA_SPEED& speed, std::string_view dn,
                                         store::StoreResult& why) override {
    std::vector<std::vector<std::string>> lists = store::referrals_for(bank_.referral_rules(), dn, store::kScopeBase);
    if (!lists.empty()) {
      // A version 2 session still gets code 10, but no lists are stored for it.
      if (speed.protocol_version > 2) {
        std::lock_guard hold(speed.guard);
        speed.referrals = std::move(lists);
      }
      why = {store::kResultReferral, "LDAP Referral"};
      return std::nullopt;
    }
    // Cleared because the test after the read takes an ok reason to mean that the bank gave none.
    why = {};
    std::optional<store::Entry> entry = bank_.read_entry(&speed, dn, &why);
    // A failure the bank explained keeps its own code; only an unexplained miss becomes 32.
    if (!entry && why.ok()) why = {store::kResultNoSuchObject, "Use Add command as DN does not exist"};
    return entry;
  }
  bool entry_exists(store::DATA_SPEED& speed, std::string_view dn) override {
    return bank_.access().find(speed, dn).has_value();
  }
  store::StoreResult add(store::DATA_SPEED& speed, std::string_view dn, store::Entry entry,
                         const std::optional<std::string>& user, std::string_view operation_context) override {
    return bank_.add(&speed, dn, std::move(entry), user, operation_context);
  }
  store::StoreResult modify(store::DATA_SPEED& speed, std::string_view dn, store::Entry changes,
                            const std::optional<std::string>& user, std::string_view operation_context) override {
    return bank_.modify(&speed, dn, std::move(changes), user, operation_context);
  }
  // Replaces the default read, plan and modify sequence by handing the planner to the bank, so the
  // read and the write need not be separate calls from here.
  store::StoreResult modify_planned(store::DATA_SPEED& speed, std::string_view dn, const ModifyPlanner& plan,
                                    const std::optional<std::string>& user,
                                    std::string_view operation_context) override {
    return bank_.modify_planned(&speed, dn, plan, user, operation_context);
  }
  store::StoreResult remove(store::DATA_SPEED& speed, std::string_view dn) override { return bank_.remove(&speed, dn); }
  store::StoreResult rename(store::DATA_SPEED& speed, std::string_view dn, std::string_view new_rdn,
                            bool delete_old_rdn, std::optional<std::string_view> new_superior) override {
    return bank_.rename(&speed, dn, new_rdn, delete_old_rdn, new_superior);
  }
  store::StoreResult compare(store::DATA_SPEED& speed, std::string_view dn, std::string_view attribute,
                             std::string_view value, int hidden_level) override {
    return bank_.compare(&speed, dn, attribute, value, hidden_level);
  }

 private:
  std::shared_ptr<LdapShared> shared_;  // keeps the bank alive for the request
  store::DataBank& bank_;
};

}  // namespace

std::unique_ptr<UpdateStore> ldap_shared_update_store(std::shared_ptr<LdapShared> shared) {
  if (!shared || !shared->bank || !shared->bank->ready()) return nullptr;
  return std::make_unique<BankUpdateStore>(std::move(shared));
}

std::unique_ptr<UpdateStore> ldap_bank_update_store(LdapServerSession& session) {
  if (!session.shared || !session.shared->bank || !session.shared->bank->ready()) return nullptr;
  // Copies the pointer instead of moving it, so the session keeps its directory for later
  // requests.
  return std::make_unique<BankUpdateStore>(session.shared);
}

}  // namespace kestrune::ldap
