// Bind over a real connection thread: which result each credential form
// gets, and which identity the connection holds afterwards.
#include "tests/ldap/service/ldap_server_fixture.h"

namespace kestrune::ldap::testing {
namespace {

// Sends binds to a served connection and then asks whoami, so that each test sees both the result
// code and the identity left behind. The accounts come from two places: the user lines given to
// start and the password map in entries_. A connection keeps its identity from one request to the
// next, which is why the order of binds matters and why the table test binds a known user before
// every case. Message ids rise with each request.
class BindTest : public LdapServerFixture {
 protected:
  void SetUp() override {
    LdapServerFixture::SetUp();
    entries_.passwords["cn=entry,dc=x"] = "entry-secret";
    start({"cn=user,dc=x:user-secret:*:SEARCH", "admin:admin-secret:*:ALL,ADMIN", ":::SEARCH"});
  }
};

TEST_F(BindTest, CredentialFormsGiveTheirResultAndIdentity) {
  struct Case {
    const char* what;
    int version;
    std::string name;
    std::string password;
    int code;
    std::string identity;  // whoami afterwards
  };
  // The identity repeats the name as the client typed it, so CN=User,DC=X comes back in that
  // spelling. The wrong password for cn=entry is the right one for cn=user: a password counts only
  // for its own name.
  const std::vector<Case> cases = {
      {"anonymous", 3, "", "", kLdapSuccess, ""},
      {"user.dat right password", 3, "cn=user,dc=x", "user-secret", kLdapSuccess, "dn:cn=user,dc=x"},
      {"name compared without case", 3, "CN=User,DC=X", "user-secret", kLdapSuccess, "dn:CN=User,DC=X"},
      {"user.dat wrong password", 3, "cn=user,dc=x", "nope", kLdapInvalidCredentials, ""},
      {"plain user name", 3, "admin", "admin-secret", kLdapSuccess, "u:admin"},
      {"entry password", 3, "cn=entry,dc=x", "entry-secret", kLdapSuccess, "dn:cn=entry,dc=x"},
      {"entry wrong password", 3, "cn=entry,dc=x", "user-secret", kLdapInvalidCredentials, ""},
      {"unknown name", 3, "cn=nobody,dc=x", "x", kLdapInvalidCredentials, ""},
      {"name without password is unauthenticated", 3, "cn=user,dc=x", "", kLdapUnwillingToPerform, ""},
      {"version 2 accepted", 2, "cn=user,dc=x", "user-secret", kLdapSuccess, "dn:cn=user,dc=x"},
      {"version 4 refused", 4, "cn=user,dc=x", "user-secret", kLdapProtocolError, ""},
      {"version 1 refused", 1, "cn=user,dc=x", "user-secret", kLdapProtocolError, ""},
  };
  // Each case uses three ids: 1 to 3 for the first, 4 to 6 for the second.
  int id = 1;
  for (const Case& c : cases) {
    // Each case starts from a bound identity, so a failure visibly drops it.
    ASSERT_EQ(bind("cn=user,dc=x", "user-secret", id++), kLdapSuccess) << c.what;
    EXPECT_EQ(bind(c.name, c.password, id++, c.version), c.code) << c.what;
    EXPECT_EQ(whoami(id++), c.identity) << c.what;
  }
}

TEST_F(BindTest, SaslMechanismsAreNotOfferedAndOtherChoicesRefused) {
  int id = 1;
  for (const char* mechanism : {"DIGEST-MD5", "digest-md5", "EXTERNAL", "GSSAPI", "PLAIN"}) {
    BerBuffer sasl;
    sasl.put_octet_string(mechanism);
    BerBuffer body;
    body.put_integer(3);
    body.put_octet_string("");
    // 0xA3 is context tag 3 in constructed form, the SASL choice of a bind; the refusal text
    // repeats that number as Auth=3. The mechanism stands alone, without the optional credentials.
    body.wrap(sasl, 0xA3);
    send(kLdapBindRequest, body, id);
    auto answer = receive();
    EXPECT_EQ(answer->type, kLdapBindResponse) << mechanism;
    EXPECT_EQ(answer->number(0), static_cast<std::uint32_t>(kLdapAuthMethodNotSupported)) << mechanism;
    EXPECT_EQ(answer->string(2), "LDAP Server does not support {Auth=3}") << mechanism;
    ++id;
  }
  BerBuffer body;
  body.put_integer(3);
  body.put_octet_string("cn=user,dc=x");
  // Context tag 1 is neither simple (0) nor SASL (3). Name and password are valid for a simple
  // bind, so only the choice can cause the refusal, and the whoami below confirms that nobody was
  // bound.
  body.put_primitive(0x81, "user-secret");
  send(kLdapBindRequest, body, id);
  auto answer = receive();
  EXPECT_EQ(answer->number(0), static_cast<std::uint32_t>(kLdapInappropriateAuthentication));
  EXPECT_EQ(answer->string(2), "LDAP Server does not support {Auth=1}");
  EXPECT_EQ(whoami(id + 1), "");
}

TEST_F(BindTest, BindRespondsWithTheRequestIdAndEmptyMessageOnSuccess) {
  // 4242 is 0x1092 and takes two content octets, unlike the small ids of the other tests, so an id
  // cut to one octet would show.
  send(kLdapBindRequest, bind_body(3, "cn=user,dc=x", "user-secret"), 4242);
  auto answer = receive();
  EXPECT_EQ(answer->type, kLdapBindResponse);
  EXPECT_EQ(answer->id, 4242);
  EXPECT_EQ(answer->number(0), 0u);
  EXPECT_EQ(answer->string(2), "");
}

}  // namespace
}  // namespace kestrune::ldap::testing
