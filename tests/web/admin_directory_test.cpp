// The directory pages over a real store: the tree, item, schema and search
// blocks with rights and hidden levels per entry, and the commands that
// change entries (create, modify, rename, delete).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ldap/service/ldap_setup.h"
#include "tests/store/bank_test_support.h"
#include "web/admin/commands.h"
#include "web/admin/directory_blocks.h"
#include "web/admin/dispatch.h"
#include "web/template/template_engine.h"

namespace kestrune::web {
namespace {

constexpr const char* kBase = "dc=example,dc=com";

// Every test runs against a small real store that SetUp fills and then hands over to a shared LDAP
// state. Tests reach it in two ways: page() expands template text with a user's rights, and
// command() runs a form handler whose results are then read back through get() and values().
class DirectoryPagesTest : public store::testing::BankFixture {
 protected:
  // Entries go in through bank_ with a null connection, before any user exists. The order matters:
  // the bank must be filled before it is moved into shared_, and the user table must be loaded
  // before user() can find anyone.
  void SetUp() override {
    BankFixture::SetUp();
    open({kBase});
    const auto base = bank_->add(nullptr, kBase, entry_of({{"objectClass", "dcObject"}, {"objectClass", "organization"}, {"dc", "example"}, {"o", "example"}}), std::nullopt, "");
    ASSERT_TRUE(base.ok()) << base.code << " " << base.message;
    ASSERT_TRUE(add_unit("ou=people,dc=example,dc=com", "people").ok());
    ASSERT_TRUE(add_unit("ou=secret,dc=example,dc=com", "secret").ok());
    ASSERT_TRUE(add_person("cn=hidden,ou=secret,dc=example,dc=com", "hidden").ok());
    // john is stored before joan, yet the tree and search tests expect joan first, so the order of
    // rows on a page is not the order of insertion.
    for (const char* name : {"john", "joan", "mary", "pete", "zoe"}) {
      store::Entry person = entry_of({{"objectClass", "person"}, {"cn", name}, {"sn", "Doe"}, {"userPassword", "pw"}});
      ASSERT_TRUE(bank_->add(nullptr, std::string("cn=") + name + ",ou=people,dc=example,dc=com", std::move(person),
                             std::nullopt, "").ok());
    }
    // Three levels of rights: root may do everything and see hidden fields, reader may search
    // except at and below ou=secret, and writer may also add and delete but has no HIDDEN right.
    // The stream is a temporary, so the file is flushed and closed at the semicolon, before
    // load_users reads the folder.
    std::ofstream(work_ + "/user.dat") << "root:rootpw:*:ALL,ADMIN,HIDDEN20\n"
                                          "reader:pw:*:SEARCH\n"
                                          "reader:pw:*ou=secret,dc=example,dc=com:NONE\n"
                                          "writer:pw:*:SEARCH,ADD,DEL\n";
    shared_ = std::make_shared<ldap::LdapShared>();
    // From here on bank_ is empty; tests must go through bank() instead.
    shared_->bank = std::move(bank_);
    shared_->base_dns = {kBase};
    shared_->work_area = work_;
    ASSERT_TRUE(shared_->users->load_users(work_));
    // The state installed before is kept so that TearDown can put it back for whatever runs next
    // in this process.
    previous_ = ldap::ldap_install_shared(shared_);
    site_.work_area = work_;
  }
  // The previous state is reinstalled first, so the global no longer refers to this test's state
  // when shared_ lets go of it. The store is thus released before the base fixture cleans up after
  // itself.
  void TearDown() override {
    ldap::ldap_install_shared(previous_);
    shared_.reset();
    BankFixture::TearDown();
  }

  ldap::UserRef user(const char* name) { return shared_->users->find_user(name); }
  store::DataBank& bank() { return *shared_->bank; }

  // Expands `text` with the user table for `who`, with program variables.
  std::string page(const char* who, const std::string& text, const std::vector<std::pair<std::string, std::string>>& vars) {
    TemplateSetup setup;
    // Template errors are dropped here, so a broken template shows up only as unexpected text. The
    // test of the shipped pages collects them instead.
    setup.error = [](std::string_view) {};
    setup.progress = [](std::string_view) {};
    TemplateEngine engine(setup);
    VariableSet variables;
    variables.set("objectclass", "objectClass");
    for (const auto& [name, value] : vars) variables.set(name, value);
    // The engine is given the address of this local, so it has to stay alive until expand_text has
    // returned.
    ldap::UserRef current = user(who);
    engine.attach(variables, false, user_block_table(), &current);
    // With no output target the text is collected in the engine, where captured_text() picks it
    // up.
    engine.set_output(nullptr, true);
    engine.expand_text(text);
    return engine.captured_text();
  }

  // Runs a command handler as `who` with form fields; returns the template.
  std::string command(CommandHandler handler, const char* who,
                      const std::vector<std::pair<std::string, std::string>>& form) {
    // Starting from an empty set keeps fields of an earlier command out of this one. The handler
    // writes its answers, such as error or dn, into the same set, which is a member so that get()
    // can still read them after the request is gone.
    variables_ = VariableSet();
    for (const auto& [name, value] : form) variables_.set_form(name, value);
    AdminRequest request(variables_, site_, *shared_->users, secret_);
    request.user = user(who);
    request.ldap = shared_;
    request.client_address = "10.0.0.1";
    request.operation_context = "10.0.0.1";
    return handler(request, kLevelUser);
  }
  // An unset variable gives a marker text rather than an empty string, so a test can tell a
  // variable that was removed from one that was set to nothing.
  std::string get(std::string_view name) const { return std::string(variables_.get(name).value_or("<unset>")); }

  // Reads past all user rights, with a null connection. A missing entry gives one marker value,
  // while a missing attribute gives an empty list, so a check for empty() also proves that the
  // entry exists. Attribute names match without regard to case, and values come back as raw bytes,
  // including a trailing NUL where one is stored.
  std::vector<std::string> values(const std::string& dn, std::string_view attribute) {
    std::vector<std::string> out;
    auto entry = bank().read_entry(nullptr, dn);
    if (!entry) return {"<no entry>"};
    for (const auto& a : entry->attributes) {
      if (foundation::equals_ignore_case(a.name, attribute)) {
        for (const auto& v : a.values) out.emplace_back(v.bytes);
      }
    }
    return out;
  }

  std::shared_ptr<ldap::LdapShared> shared_, previous_;
  AdminSite site_;
  SessionSecret secret_{std::string(32, 's')};
  VariableSet variables_;
};

// Makes each kind of tree row visible as text: a row that opens a level prints its length, a row
// that marks a cut level prints "more" with its depth, and an entry row prints depth and name.
constexpr const char* kTreeRow =
    "||begin_tree||||ifdef||tree_length||[n=||tree_length||]||else||||ifdef||tree_more||(more@||tree_depth||)"
    "||else||(||tree_depth||:||tree_top||)||endif||||endif||||end_tree||";

TEST_F(DirectoryPagesTest, TreeCutsEachLevelAtTheSpanAndHidesWhatTheUserMayNotSearch) {
  // With a span of 2, the five people are cut to joan and john plus a "more" row, and that row
  // counts towards the length, hence n=3. The top level has exactly two units, which fits the
  // span, so it gets no such row.
  EXPECT_EQ(page("root", kTreeRow, {{"tree_start", kBase}, {"tree_span_limit", "2"}}),
            "[n=2](0:ou=people)[n=3](1:cn=joan)(1:cn=john)(more@1)(0:ou=secret)[n=1](1:cn=hidden)");
  // The reader has no rights below ou=secret: neither the unit nor its child.
  EXPECT_EQ(page("reader", kTreeRow, {{"tree_start", "ou=people,dc=example,dc=com"}, {"tree_span_limit", "9"}}),
            "[n=5](0:cn=joan)(0:cn=john)(0:cn=mary)(0:cn=pete)(0:cn=zoe)");
  // The unit the reader may not search is missing from the count as well: the top level says n=1,
  // not 2. No span is given here, and all five people still appear.
  EXPECT_EQ(page("reader", kTreeRow, {{"tree_start", kBase}}), "[n=1](0:ou=people)[n=5](1:cn=joan)(1:cn=john)"
                                                                 "(1:cn=mary)(1:cn=pete)(1:cn=zoe)");
  // A start without children gives no rows at all, not even one that opens a level of length 0.
  EXPECT_EQ(page("root", kTreeRow, {{"tree_start", "cn=zoe,ou=people,dc=example,dc=com"}}), "") << "a leaf";
}

TEST_F(DirectoryPagesTest, ItemShowsHiddenFieldsAsDeniedAndRefusesWithoutSearch) {
  // Prints every field as label=value, with DENIED in place of a hidden value, and after the loop
  // a notice if the whole entry was refused.
  const std::string item = "||begin_item||||object_label||=||ifdef||object_hidden||DENIED||else||||object_value||"
                           "||endif||;||end_item||||ifdef||object_access_denied||NO ACCESS||endif||";
  const std::string dn = "cn=john,ou=people,dc=example,dc=com";
  const std::string as_root = page("root", item, {{"dn", dn}});
  EXPECT_NE(as_root.find("cn=john;"), std::string::npos) << as_root;
  // SetUp stored the plain text "pw"; what the page shows is already the hashed form.
  EXPECT_NE(as_root.find("userPassword={ssha}"), std::string::npos) << as_root;
  const std::string as_reader = page("reader", item, {{"dn", dn}});
  EXPECT_NE(as_reader.find("userPassword=DENIED;"), std::string::npos) << as_reader;
  EXPECT_EQ(as_reader.find("{ssha}"), std::string::npos);
  // The notice is the entire output: a refused entry gives no field rows, so not even its labels
  // leak.
  EXPECT_EQ(page("reader", item, {{"dn", "cn=hidden,ou=secret,dc=example,dc=com"}}), "NO ACCESS");
  // To a user without search rights an entry that exists looks the same as one that does not; the
  // next line shows that it is there.
  EXPECT_EQ(page("reader", "||dn_exists||cn=hidden,ou=secret,dc=example,dc=com||", {}), "false");
  EXPECT_EQ(page("root", "||dn_exists||cn=hidden,ou=secret,dc=example,dc=com||", {}), "true");
}

TEST_F(DirectoryPagesTest, SearchFindsByPresenceAndSubstringButNeverByHiddenFields) {
  const std::string rows = "||begin_search||||tree_top||;||end_search||";
  // Takes the terms by value so that it can append the base and scope that all these searches
  // share.
  const auto search = [&](const char* who, std::vector<std::pair<std::string, std::string>> vars) {
    vars.emplace_back("dn", kBase);
    vars.emplace_back("scope", "wholeSubtree");
    return page(who, rows, vars);
  };
  // A plain value matches anywhere in the attribute, so "jo" finds both joan and john; a lone "*"
  // asks only whether the attribute is present.
  EXPECT_EQ(search("root", {{"label_1", "cn"}, {"value_1", "jo"}}), "cn=joan;cn=john;");
  EXPECT_EQ(search("root", {{"label_1", "cn"}, {"value_1", "*"}}),
            "cn=joan;cn=john;cn=mary;cn=pete;cn=zoe;cn=hidden;");
  EXPECT_EQ(search("reader", {{"label_1", "cn"}, {"value_1", "*"}}), "cn=joan;cn=john;cn=mary;cn=pete;cn=zoe;");
  EXPECT_EQ(search("root", {{"label_1", "cn"}, {"value_1", "jo"}, {"label_2", "cn"}, {"value_2", "zo"}, {"or", "on"}}),
            "cn=joan;cn=john;cn=zoe;");
  // Without the "or" field all terms must hold for the same entry, and no cn contains both "jo"
  // and "zo".
  EXPECT_EQ(search("root", {{"label_1", "cn"}, {"value_1", "jo"}, {"label_2", "cn"}, {"value_2", "zo"}}), "");
  // A field the reader may not read is no search term: no yes/no probing.
  EXPECT_EQ(search("reader", {{"label_1", "userPassword"}, {"value_1", "*"}}), "");
  // With its one term dropped the search has none left, and that finds nothing rather than
  // everything.
  EXPECT_EQ(search("root", {{"label_1", "cn"}}), "") << "a label without a value is no term";
}

TEST_F(DirectoryPagesTest, SchemaRowsAndDomainNames) {
  EXPECT_EQ(page("root", "||begin_requires||||object_label||;||end_requires||", {{"structure", "person, person"}}),
            "rec_objectClass:1;rec_sn:2;rec_cn:3;");
  const std::string allows = page("reader", "||begin_allows||||ifequal||sv_name||userPassword||"
                                  "||object_label||=||object_value||||endif||||end_allows||",
                                  {{"structure", "person"}, {"dn", "cn=john,ou=people,dc=example,dc=com"}});
  EXPECT_TRUE(allows.starts_with("rec_userPassword:") && allows.ends_with("=access denied")) << allows;
  // The create form (parent only, or parent and RDN) offers what a create there would accept.
  const std::string password_row = "||begin_allows||||ifequal||sv_name||userPassword||"
                                   "||ifdef||object_hidden||denied||else||offered||endif||||endif||||end_allows||";
  EXPECT_EQ(page("root", password_row, {{"structure", "person"}, {"parent_dn", kBase}}), "offered");
  EXPECT_EQ(page("root", password_row, {{"structure", "person"}, {"parent_dn", kBase}, {"dn", "cn=new"}}), "offered");
  EXPECT_EQ(page("writer", password_row, {{"structure", "person"}, {"parent_dn", kBase}}), "denied");
  struct Case {
    const char* dn;
    const char* text;
  };
  for (const Case& c : {Case{"ou=x,dc=north,dc=test", "north.test"}, Case{"cn=a,o=b", "cn=a,o=b"},
                        Case{"dc=a,o=b", "dc=a,o=b"}}) {
    EXPECT_EQ(page("root", std::string("||domain_text||") + c.dn + "||", {}), c.text) << c.dn;
  }
  EXPECT_EQ(page("root", "||domain_dn||cn=a,ou=people,dc=example,dc=com||", {}), kBase);
  EXPECT_EQ(page("root", "||domain_text||d||", {{"d", "dc=north,dc=test"}}), "north.test") << "a variable's value";
}

TEST_F(DirectoryPagesTest, CreateLeavesOutHiddenFieldsAndChecksTheAddRight) {
  // The form's dn is only the new entry's own name; the handler joins it to parent_dn, reports the
  // full DN in dn and removes parent_dn. The password field is dropped without failing the create.
  EXPECT_EQ(command(cmd_do_create, "writer",
                    {{"parent_dn", "ou=people,dc=example,dc=com"}, {"dn", "cn=newbie"}, {"structure", "person"},
                     {"rec_cn:1", "newbie"}, {"rec_sn:2", "Neu"}, {"rec_userPassword:3", "secret"}}),
            "user/item.tpl")
      << get("error");
  EXPECT_EQ(get("dn"), "cn=newbie,ou=people,dc=example,dc=com");
  EXPECT_EQ(get("parent_dn"), "<unset>");
  // Text from a form is stored with a trailing NUL, so "Neu" takes 4 bytes. The explicit length is
  // needed because a string built from the literal alone would stop before the NUL.
  EXPECT_EQ(values("cn=newbie,ou=people,dc=example,dc=com", "sn"), std::vector<std::string>{std::string("Neu\0", 4)});
  EXPECT_TRUE(values("cn=newbie,ou=people,dc=example,dc=com", "userPassword").empty()) << "hidden from the writer";

  EXPECT_EQ(command(cmd_do_create, "reader", {{"parent_dn", kBase}, {"dn", "cn=x"}, {"structure", "person"}}),
            "user/failed.tpl");
  EXPECT_EQ(get("error"), "Sorry you do not have access to create DN {cn=x,dc=example,dc=com}");
  EXPECT_EQ(command(cmd_do_create, "root", {{"dn", "cn=<b>"}, {"structure", "person"}, {"rec_cn:1", "x"}}),
            "user/failed.tpl");
  EXPECT_EQ(get("error").find("<b>"), std::string::npos) << "store messages and DNs are escaped: " << get("error");
  // Without a structure field there is no object class to create the entry with, and root's rights
  // do not help.
  EXPECT_EQ(command(cmd_do_create, "root", {{"dn", "cn=x"}}), "user/failed.tpl");
  EXPECT_EQ(get("error"), "Missing 'objectClass' field");
}

TEST_F(DirectoryPagesTest, ModifyKeepsEveryValueOfAnAttributeAndNeverOverwritesABinaryValue) {
  const std::string dn = "cn=mary,ou=people,dc=example,dc=com";
  store::Entry change;
  store::db_entry_add_text(change, store::kTagReplace, "description", "one");
  store::db_entry_add_text(change, store::kTagReplace, "description", "two");
  ASSERT_TRUE(bank().modify(nullptr, dn, std::move(change), std::nullopt, "").ok());

  // The number after the colon only tells fields of one attribute apart: description:1 and
  // description:2 must end up as two values of description, not as one replacing the other.
  EXPECT_EQ(command(cmd_do_modify, "root",
                    {{"dn", dn}, {"rec_description:1", "one"}, {"rec_description:2", "two"}, {"rec_sn:1", "Smith"}}),
            "user/item.tpl")
      << get("error");
  EXPECT_EQ(values(dn, "description"), (std::vector<std::string>{std::string("one\0", 4), std::string("two\0", 4)}));
  EXPECT_EQ(values(dn, "sn"), std::vector<std::string>{std::string("Smith\0", 6)});

  // add_attribute with add_value appends to what is stored, so two values become three.
  EXPECT_EQ(command(cmd_do_modify, "root", {{"dn", dn}, {"add_attribute", "description"}, {"add_value", "three"}}),
            "user/item.tpl");
  EXPECT_EQ(values(dn, "description").size(), 3u);
  // Blanking the field of every stored value removes the attribute, while the entry itself stays.
  EXPECT_EQ(command(cmd_do_modify, "root", {{"dn", dn}, {"rec_description:1", ""}, {"rec_description:2", ""},
                                            {"rec_description:3", ""}}),
            "user/item.tpl");
  EXPECT_TRUE(values(dn, "description").empty());

  EXPECT_EQ(command(cmd_do_modify, "writer", {{"dn", dn}, {"rec_sn:1", "X"}}), "user/item.tpl")
      << "ADD and DEL together are the modify right";
  EXPECT_EQ(command(cmd_do_modify, "reader", {{"dn", dn}, {"rec_sn:1", "Y"}}), "user/failed.tpl");
  // 50 is the LDAP result code for insufficient access rights.
  EXPECT_EQ(get("error"), "Failed to Modify '" + dn + "' : You do not have modify access to dn=" + dn + " (error=50)");
}

TEST_F(DirectoryPagesTest, ModifyLeavesABinaryValueAloneUnlessAFileIsUploaded) {
  const std::string dn = "cn=pete,ou=people,dc=example,dc=com";
  const std::string jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10);
  store::Entry change;
  change.attributes.push_back({store::kTagReplace, store::kStateUnchecked, "objectClass",
                               {{std::string("inetOrgPerson\0", 14)}, {std::string("person\0", 7)}}});
  change.attributes.push_back({store::kTagReplace, store::kStateUnchecked, "jpegPhoto", {{jpeg}}});
  ASSERT_TRUE(bank().modify(nullptr, dn, std::move(change), std::nullopt, "").ok());
  ASSERT_EQ(values(dn, "jpegPhoto"), std::vector<std::string>{jpeg});
  for (const std::string placeholder : {"(binary data)", ""}) {
    EXPECT_EQ(command(cmd_do_modify, "root", {{"dn", dn}, {"rec_jpegPhoto:1", placeholder}, {"rec_sn:1", "P"}}),
              "user/item.tpl")
        << get("error");
    EXPECT_EQ(values(dn, "jpegPhoto"), std::vector<std::string>{jpeg}) << "placeholder '" << placeholder << "'";
  }
  const std::string upload = work_ + "/upload.bin";
  // As the form decoder leaves an upload: no value, a file that starts with
  // the client's file name and the content type.
  store::testing::write_all_bytes(upload, "photo.jpg\nimage/jpeg\n\xFF\xD8new\n");
  variables_ = VariableSet();
  variables_.set_form("dn", dn);
  variables_.set_form("rec_jpegPhoto:1", std::nullopt, upload);
  AdminRequest request(variables_, site_, *shared_->users, secret_);
  request.user = user("root");
  EXPECT_EQ(cmd_do_modify(request, kLevelUser), "user/item.tpl") << get("error");
  EXPECT_EQ(values(dn, "jpegPhoto"), std::vector<std::string>{"\xFF\xD8new"});
}

TEST_F(DirectoryPagesTest, RenameAndDeleteCheckTheirRights) {
  const std::string dn = "cn=zoe,ou=people,dc=example,dc=com";
  EXPECT_EQ(command(cmd_do_modrn, "reader", {{"dn", dn}, {"newrdn", "cn=zed"}}), "user/failed.tpl");
  EXPECT_EQ(get("error"), "Failed to ModRND '" + dn + "' : You do not have MODRN access to dn=" + dn + " (error=50)");
  // newrdn replaces only the first part of the DN, so the entry stays under ou=people.
  EXPECT_EQ(command(cmd_do_modrn, "root", {{"dn", dn}, {"newrdn", "cn=zed"}, {"deleteoldrdn", "on"}}),
            "user/item.tpl")
      << get("error");
  EXPECT_EQ(get("dn"), "cn=zed,ou=people,dc=example,dc=com");
  EXPECT_FALSE(bank().read_entry(nullptr, dn));

  const std::string renamed = "cn=zed,ou=people,dc=example,dc=com";
  EXPECT_EQ(command(cmd_do_delete, "reader", {{"dn", renamed}}), "user/failed.tpl");
  EXPECT_NE(get("error").find("(error=50)"), std::string::npos) << get("error");
  // The refused delete must leave the entry in place; the last step below then removes it as root.
  EXPECT_TRUE(bank().read_entry(nullptr, renamed));
  EXPECT_EQ(command(cmd_do_delete, "root", {{"dn", "ou=people,dc=example,dc=com"}}), "user/failed.tpl");
  // 66 is the LDAP code for an operation not allowed on a non-leaf: ou=people still has children,
  // so even root cannot delete it.
  EXPECT_NE(get("error").find("(error=66)"), std::string::npos) << get("error");
  EXPECT_EQ(command(cmd_do_delete, "root", {{"dn", renamed}}), "user/ok.tpl");
  EXPECT_EQ(get("msg"), "'" + renamed + "' has been successfully removed");
  EXPECT_FALSE(bank().read_entry(nullptr, renamed));
}

TEST_F(DirectoryPagesTest, SchemaPickerListsEachClassOnce) {
  EXPECT_EQ(command(cmd_add_schema, "root", {{"schema", "person"}}), "user/create.tpl");
  EXPECT_EQ(get("structure"), "person");
  // Names are compared without regard to case, so PERSON is already in the list, and the spelling
  // that was there first is kept.
  EXPECT_EQ(command(cmd_add_schema, "root", {{"schema", "PERSON"}, {"structure", "person"}}), "user/create.tpl");
  EXPECT_EQ(get("structure"), "person");
  command(cmd_add_schema, "root", {{"schema", "inetOrgPerson"}, {"structure", "person"}});
  EXPECT_EQ(get("structure"), "person,inetOrgPerson");
  command(cmd_add_schema, "root", {{"schema", "<nope>"}, {"structure", "person"}});
  EXPECT_EQ(get("error"), "Could not locate Schema {&lt;nope&gt;}");
  // The list may be separated by spaces as well as commas, and removal ignores case too.
  command(cmd_del_schema, "root", {{"schema", "Person"}, {"structure", "person inetOrgPerson"}});
  EXPECT_EQ(get("structure"), "inetOrgPerson");
  command(cmd_del_schema, "root", {{"schema", "inetOrgPerson"}, {"structure", "inetOrgPerson"}});
  // Removing the last class unsets the variable instead of leaving it empty.
  EXPECT_EQ(get("structure"), "<unset>");
}

// The shipped pages themselves: every entry value reaches the page escaped.
TEST_F(DirectoryPagesTest, ShippedPagesShowMarkupInValuesAsText) {
  const std::string xss = "<img src=x onerror=window.__x=1>";
  store::Entry change;
  store::db_entry_add_text(change, store::kTagReplace, "description", xss);
  // SetUp adds no ann, so the modify is expected to fail and the add then creates her. Either way
  // her description holds the markup.
  ASSERT_TRUE(bank().modify(nullptr, "cn=ann,ou=people,dc=example,dc=com", std::move(change), std::nullopt, "").ok() ||
              bank().add(nullptr, "cn=ann,ou=people,dc=example,dc=com",
                         entry_of({{"objectClass", "person"}, {"cn", "ann"}, {"sn", "x"}, {"description", xss}}),
                         std::nullopt, "").ok());
  // This entry carries the markup in its name, which is how it reaches the list and search pages;
  // they show names, not descriptions.
  ASSERT_TRUE(bank().add(nullptr, "cn=" + xss + ",ou=people,dc=example,dc=com",
                         entry_of({{"objectClass", "person"}, {"cn", xss}, {"sn", "x"}}), std::nullopt, "").ok());
  const std::string tpl = std::string(KESTRUNE_SOURCE_DIR) + "/dist/templates";
  struct Case {
    const char* page;
    std::vector<std::pair<std::string, std::string>> vars;
  };
  const std::vector<Case> cases = {
      {"user/item.tpl", {{"dn", "cn=ann,ou=people,dc=example,dc=com"}}},
      {"user/modify.tpl", {{"dn", "cn=ann,ou=people,dc=example,dc=com"}}},
      {"user/list.tpl", {{"tree_start", "ou=people,dc=example,dc=com"}}},
      {"user/search.tpl", {{"dn", kBase}, {"scope", "wholeSubtree"}, {"label_1", "cn"}, {"value_1", "img"}}},
  };
  // Each page gets its own engine, variables and error list, so nothing carries over from one page
  // to the next.
  for (const Case& c : cases) {
    TemplateSetup setup;
    std::vector<std::string> errors;
    setup.error = [&](std::string_view m) { errors.emplace_back(m); };
    setup.progress = [](std::string_view) {};
    setup.roots = {tpl};
    TemplateEngine engine(setup);
    VariableSet variables;
    variables.set("objectclass", "objectClass");
    variables.set("cgi", "/user.cgi");
    variables.set("utoken", "root@AB:0");
    variables.set("base_dn", kBase);
    for (const auto& [name, value] : c.vars) variables.set(name, value);
    ldap::UserRef current = user("root");
    engine.attach(variables, true, user_block_table(), &current);
    engine.set_output(nullptr, true);
    ASSERT_TRUE(engine.expand_file(tpl, c.page)) << c.page;
    const std::string out = engine.captured_text();
    EXPECT_TRUE(errors.empty()) << c.page << ": " << (errors.empty() ? "" : errors.front());
    EXPECT_EQ(out.find("<img src=x"), std::string::npos) << c.page << "\n" << out;
    // The check above would also pass if the page left the value out altogether; this one proves
    // that it is there in escaped form.
    EXPECT_NE(out.find("&lt;img src=x"), std::string::npos) << c.page;
    // The session token travels in link addresses, so the pages tell the browser not to pass their
    // own address on as referrer.
    EXPECT_NE(out.find("<meta name=\"referrer\" content=\"no-referrer\">"), std::string::npos) << c.page;
    // The colon in the token is percent-encoded in links, while the @ stays as it is.
    EXPECT_NE(out.find("utoken=root@AB%3A0"), std::string::npos) << c.page << ": links carry the token";
  }
}

}  // namespace
}  // namespace kestrune::web
