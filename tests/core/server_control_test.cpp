// The server control that core installs for the layers below it: stop and
// restart codes reach the run state, module and admission snapshots copy
// the live structures, and the store lock refuses changes until unlocked
// and cannot be taken twice.
#include "core/server_control.h"

#include <gtest/gtest.h>

#include "../store/bank_test_support.h"
#include "core/admission.h"
#include "core/run_state.h"
#include "foundation/named_locks.h"
#include "ldap/service/ldap_setup.h"
#include "store/data_bank.h"

namespace kestrune::core {
namespace {

// Checks the control object against the three places it reads or changes: the ModuleSet passed to
// it, the global run state, and the shared LDAP state installed with ldap_install_shared. Stop
// requests end up in the run state, snapshots are built from modules_, and the store lock works on
// the bank of the installed shared state. The last two outlive a test unless cleared, so TearDown
// uninstalls the shared state and resets both run codes before the bank fixture cleans up.
class ServerControlTest : public store::testing::BankFixture {
 protected:
  void SetUp() override {
    BankFixture::SetUp();
    foundation::mutex_define_all();
  }
  void TearDown() override {
    ldap::ldap_install_shared(nullptr);
    run_state().stop.store(0);
    run_state().restart.store(kRestartNone);
    BankFixture::TearDown();
  }
  ModuleSet modules_;
};

TEST_F(ServerControlTest, InstalledForItsLifetime) {
  // Null before and after the inner block shows that the scoped object both installs the control
  // and takes it away again.
  EXPECT_EQ(net::server_control(), nullptr);
  {
    ScopedServerControl scoped(modules_);
    ASSERT_NE(net::server_control(), nullptr);
    net::server_control()->request_stop(net::kStopRestore, "restore requested");
    EXPECT_EQ(run_state().stop.load(), 1);
    // The request used the net layer's stop code; what comes back is core's restart code for the
    // same case.
    EXPECT_EQ(net::server_control()->restart_code(), kRestartRestore);
  }
  EXPECT_EQ(net::server_control(), nullptr);
}

TEST_F(ServerControlTest, SnapshotsCopyModulesConnectionsAndAdmission) {
  auto module = std::make_shared<Module>();
  module->type = "ldap";
  module->name = "main";
  module->address = "127.0.0.1";
  module->port = 3890;
  module->max_connections = 7;
  auto connection = std::make_shared<net::Connection>();
  connection->identity = "12:34";
  connection->remote = "10.0.0.9";
  connection->set_status("CMD - SEARCH");
  module->connections.push_back(connection);
  modules_.active.push_back(module);
  AdmissionRule rule;
  rule.identifier = "main";
  rule.max_connections = 3;
  rule.pass_count = 10;
  auto table = std::make_shared<AdmissionTable>(std::nullopt, std::vector<AdmissionRule>{rule});
  // Admitted before the snapshot is taken, so the address table has one open connection to report,
  // below the rule's limit of 3.
  ASSERT_TRUE(table->admit_connection("main", "10.0.0.9").admitted);
  modules_.admission = table;

  CoreServerControl control(modules_);
  std::vector<net::ModuleSnapshot> rows = control.modules();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].type, "ldap");
  EXPECT_EQ(rows[0].name, "main");
  EXPECT_EQ(rows[0].port, 3890);
  EXPECT_EQ(rows[0].max_connections, 7);
  ASSERT_EQ(rows[0].connections.size(), 1u);
  EXPECT_EQ(rows[0].connections[0].identity, "12:34");
  EXPECT_EQ(rows[0].connections[0].remote, "10.0.0.9");
  // Compared with the connection's own status rather than the literal, so the test does not depend
  // on how set_status stores the text.
  EXPECT_EQ(rows[0].connections[0].status, connection->status());
  // A copy: the module going away later does not touch it.
  modules_.active.clear();
  // A new call reads the live set, which is now empty, while the rows taken earlier keep their
  // values.
  EXPECT_EQ(control.modules().size(), 0u);
  EXPECT_EQ(rows[0].connections[0].identity, "12:34");

  net::AdmissionSnapshot admission = control.admission();
  ASSERT_EQ(admission.rules.size(), 1u);
  EXPECT_EQ(admission.rules[0].identifier, "main");
  EXPECT_EQ(admission.rules[0].max_connections, 3);
  EXPECT_EQ(admission.rules[0].pass_count, 10);
  ASSERT_EQ(admission.addresses.size(), 1u);
  EXPECT_EQ(admission.addresses[0].address, "10.0.0.9");
  EXPECT_EQ(admission.addresses[0].current_connections, 1);
}

int closes_asked = 0;
bool count_close(net::Connection&) {
  ++closes_asked;
  return true;
}

TEST_F(ServerControlTest, ClosesOnlyTheNamedConnectionAndListsFailedLines) {
  auto module = std::make_shared<Module>();
  module->type = "http";
  module->ops.close = count_close;
  for (const char* identity : {"1:2", "1:3"}) {
    auto connection = std::make_shared<net::Connection>();
    connection->identity = identity;
    module->connections.push_back(connection);
  }
  module->address_stats.push_back({"10.0.0.7", 40, 50, 2, 1000});
  modules_.active.push_back(module);
  modules_.failed.push_back("module ldap main 1 389");
  auto closeless = std::make_shared<Module>();
  closeless->type = "console";
  auto console = std::make_shared<net::Connection>();
  console->identity = "1:4";
  closeless->connections.push_back(console);
  modules_.active.push_back(closeless);

  CoreServerControl control(modules_);
  closes_asked = 0;
  EXPECT_EQ(control.close_connection("1:3"), 1);
  EXPECT_EQ(closes_asked, 1);
  EXPECT_EQ(control.close_connection("1:30"), 0);
  EXPECT_EQ(control.close_connection(""), 0);
  EXPECT_EQ(control.close_connection("1:4"), 0);  // no close operation: not counted
  EXPECT_EQ(closes_asked, 1);
  EXPECT_EQ(control.failed_modules(), std::vector<std::string>{"module ldap main 1 389"});
  const std::vector<net::ModuleSnapshot> rows = control.modules();
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_EQ(rows[0].past.size(), 1u);
  EXPECT_EQ(rows[0].past[0].address, "10.0.0.7");
  EXPECT_EQ(rows[0].past[0].bytes_out, 50u);
  EXPECT_EQ(rows[0].past[0].connections, 2u);
}

TEST_F(ServerControlTest, StoreLockRefusesChangesUntilUnlocked) {
  CoreServerControl control(modules_);
  EXPECT_FALSE(control.lock_store("Preforming DataBase Backup"));  // no store loaded
  open();
  auto shared = std::make_shared<ldap::LdapShared>();
  // The bank moves out of the fixture into the shared state, because lock_store finds its store
  // there.
  shared->bank = std::move(bank_);
  ldap::ldap_install_shared(shared);
  store::DataBank& bank = *shared->bank;

  ASSERT_TRUE(control.lock_store("Preforming DataBase Backup"));
  store::StoreResult refused = bank.add(nullptr, "ou=a,dc=example,dc=com",
                                        entry_of({{"objectClass", "organizationalUnit"}, {"ou", "a"}}),
                                        std::nullopt, "");
  EXPECT_EQ(refused.code, store::kResultBusy);
  // The text given to lock_store is what a refused client gets to read, so both literals must stay
  // spelled alike.
  EXPECT_NE(refused.message.find("Preforming DataBase Backup"), std::string::npos) << refused.message;
  // Held: neither a second backup nor anything else gets it meanwhile.
  EXPECT_FALSE(control.lock_store("another"));
  control.unlock_store();
  // The same add as before, so the released lock is the one thing that differs.
  EXPECT_TRUE(bank.add(nullptr, "ou=a,dc=example,dc=com",
                       entry_of({{"objectClass", "organizationalUnit"}, {"ou", "a"}}), std::nullopt, "")
                  .ok());
  // A store made read-only by someone else is not the lock's to take or free.
  bank.set_read_only("restore running");
  EXPECT_FALSE(control.lock_store("backup"));
  control.unlock_store();
  // unlock_store without a held lock must not lift a read-only state that another caller set.
  EXPECT_TRUE(bank.access().read_only());
  bank.clear_read_only();
  // Let go of the bank here, before TearDown uninstalls the shared state and the fixture cleans
  // up.
  shared->bank.reset();
}

}  // namespace
}  // namespace kestrune::core
