// Extended operations over a real connection thread: Who am I?, the
// refusals of Password Modify, and the answer to any other request name.
#include "tests/ldap/service/ldap_server_fixture.h"

namespace kestrune::ldap::testing {
namespace {

// Sends extended requests through the client session and checks the replies that the connection
// thread writes back. SetUp fills the entry passwords and starts the server; each test then binds
// as needed, sends a request and reads its answer before sending the next. Bind state lives on the
// connection, so every bind changes the identity under which later requests run.
class ExtendedTest : public LdapServerFixture {
 protected:
  void SetUp() override {
    // The base SetUp makes the temporary directory into which start() writes "user.dat", so it has
    // to run first. The passwords are filled in before start() so the connection thread finds them
    // there.
    LdapServerFixture::SetUp();
    entries_.passwords["cn=a,dc=x"] = "a-secret";
    entries_.passwords["cn=b,dc=x"] = "b-secret";
    start({"cn=root,dc=x:root-secret:*:ALL,ADMIN"});
  }

  // Password Modify with the fields given (null: absent); the result code.
  int password_modify(int id, const char* user, const char* old_password, const char* new_password,
                      std::string* generated = nullptr) {
    BerBuffer fields;
    // A null argument leaves its field out altogether, which is not the same on the wire as
    // sending an empty string.
    if (user) fields.put_primitive(0x80, user);
    if (old_password) fields.put_primitive(0x81, old_password);
    if (new_password) fields.put_primitive(0x82, new_password);
    BerBuffer value;
    value.wrap(fields, kBerSequence);
    const std::string octets = value.release();
    send(kLdapExtendedRequest, extended_body("1.3.6.1.4.1.4203.1.11.1", &octets), id);
    auto answer = receive();
    // -1 is no LDAP result code, so a reply of the wrong type or id fails the caller's comparison.
    if (answer->type != kLdapExtendedResponse || answer->id != id) return -1;
    if (generated) {
      for (std::size_t i = 3; i < answer->count(); ++i) {
        if (answer->at(i)->identifier != 0x8B) continue;
        auto decoded = ber_decode(answer->string(i));
        if (decoded && !decoded->failed()) *generated = std::string(decoded->string(0));
      }
    }
    return static_cast<int>(answer->number(0));
  }
};

TEST_F(ExtendedTest, UnknownRequestNameAnswersProtocolError) {
  send(kLdapExtendedRequest, extended_body("1.3.6.1.4.1.1466.99999"), 7);
  auto answer = receive();
  EXPECT_EQ(answer->type, kLdapExtendedResponse);
  EXPECT_EQ(answer->id, 7);
  EXPECT_EQ(answer->number(0), static_cast<std::uint32_t>(kLdapProtocolError));
  // Elements 0 to 2 of a result are the code, the matched DN and the message, so this checks the
  // message.
  EXPECT_EQ(answer->string(2), "Server ExtendedRequest Error");
}

TEST_F(ExtendedTest, PasswordModifyRefusals) {
  struct Case {
    const char* what;
    const char* bind_name;  // null: anonymous
    const char* bind_password;
    const char* user;
    const char* old_password;
    const char* new_password;
    int code;
  };
  const std::vector<Case> cases = {
      {"anonymous, own entry", nullptr, nullptr, nullptr, "x", "y", kLdapUnwillingToPerform},
      {"anonymous, named entry", nullptr, nullptr, "cn=a,dc=x", "a-secret", "y", kLdapUnwillingToPerform},
      {"another user's entry", "cn=a,dc=x", "a-secret", "cn=b,dc=x", "b-secret", "y",
       kLdapInsufficientAccessRights},
      {"own entry, old password missing", "cn=a,dc=x", "a-secret", nullptr, nullptr, "y", kLdapInvalidCredentials},
      {"own entry, old password wrong", "cn=a,dc=x", "a-secret", "cn=a,dc=x", "b-secret", "y",
       kLdapInvalidCredentials},
  };
  // Each row takes two ids, one for the bind and one for the modify, so a late or repeated answer
  // can't pass for the current one.
  int id = 1;
  for (const Case& c : cases) {
    if (c.bind_name) {
      ASSERT_EQ(bind(c.bind_name, c.bind_password, id++), kLdapSuccess) << c.what;
    } else {
      // An explicit empty bind makes the row anonymous whatever identity an earlier row left on
      // the connection.
      ASSERT_EQ(bind("", "", id++), kLdapSuccess) << c.what;
    }
    EXPECT_EQ(password_modify(id++, c.user, c.old_password, c.new_password), c.code) << c.what;
  }
}

TEST_F(ExtendedTest, MalformedPasswordModifyValueIsAProtocolError) {
  ASSERT_EQ(bind("cn=root,dc=x", "root-secret", 1), kLdapSuccess);
  // In turn: a sequence holding a field tagged 0x85 where password_modify() sends 0x80 to 0x82, an
  // octet string in place of the sequence, and a sequence that announces 5 octets but carries 1.
  for (std::string value : {std::string("\x30\x03\x85\x01x", 5), std::string("\x04\x01x", 3),
                            std::string("\x30\x05\x80", 3)}) {
    send(kLdapExtendedRequest, extended_body("1.3.6.1.4.1.4203.1.11.1", &value), 2);
    auto answer = receive();
    EXPECT_EQ(answer->type, kLdapExtendedResponse);
    EXPECT_EQ(answer->number(0), static_cast<std::uint32_t>(kLdapProtocolError));
  }
  EXPECT_EQ(whoami(3), "dn:cn=root,dc=x");  // the connection goes on
}

}  // namespace
}  // namespace kestrune::ldap::testing
