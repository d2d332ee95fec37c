// Outgoing TLS over loopback against this server's own TLS accept: a peer
// whose certificate chains to the trusted CA and names the host dialled is
// taken, everything else is refused with the reason, and only an explicit
// "do not verify" takes an unknown certificate.
#include <gtest/gtest.h>

#include <thread>

#include "../support/test_certificates.h"
#include "../support/test_folder.h"
#include "foundation/ini_store.h"
#include "net/channel.h"
#include "net/tls.h"

namespace kestrune::net {
namespace {

int listen_port(Channel& listener) {
  for (int port = 21000 + getpid() % 9000; port < 32000; port += 13)
    if (listener.listen("127.0.0.1", port, 5)) return port;
  return 0;
}

class TlsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing_support::fresh_test_folder("kestrune_tls_client_");
    certs_ = testing_support::make_test_certificates(folder_);
    ASSERT_TRUE(certs_.made) << "the openssl tool could not make test certificates";
    foundation::IniStore settings;
    ASSERT_TRUE(settings.load_table());
    settings.set("tls_cert_file", certs_.cert_file);
    settings.set("tls_key_file", certs_.key_file);
    std::string error;
    ASSERT_TRUE(tls_server_setup(settings, error)) << error;
  }
  void TearDown() override {
    tls_server_clear();
    tls_client_clear();
    std::filesystem::remove_all(folder_);
  }

  // Dials `host` with the client context `check`, handshakes and echoes one
  // line; the client's error text, empty when the line came back.
  std::string round_trip(const TlsPeerCheck& check, const std::string& host) {
    std::string error;
    if (!tls_client_setup(check, error)) return "setup: " + error;
    Channel listener;
    int port = listen_port(listener);
    if (port == 0) return "no port";
    std::thread server([&listener] {
      if (listener.wait_readable(10, 0) != 1) return;
      std::unique_ptr<Channel> served = listener.accept();
      if (!served || !served->tls_accept()) return;
      std::optional<std::string> line = served->read_line(true);
      if (line) served->write_text(*line + "\n");
    });
    Channel client;
    std::string result;
    if (!client.open(host, port, 5)) {
      result = "open: " + client.last_error();
    } else if (!client.tls_connect()) {
      result = client.last_error();
    } else if (client.write_text("hello\n") != 1 || client.read_line(true).value_or("") != "hello") {
      result = "no echo: " + client.last_error();
    }
    client.close();
    server.join();
    return result;
  }

  std::filesystem::path folder_;
  testing_support::TestCertificates certs_;
};

TEST_F(TlsClientTest, TrustsOnlyTheNamedAuthorityAndTheDialledHost) {
  struct Case {
    const char* what;
    bool use_ca_file;
    bool verify;
    const char* host;
    const char* error_part;  // empty: the exchange works
  };
  const Case cases[] = {
      {"address named in the certificate", true, true, "127.0.0.1", ""},
      {"name in the certificate", true, true, "localhost", ""},
      {"unknown authority (system store)", false, true, "127.0.0.1", "the peer's certificate is refused"},
      {"verification turned off", false, false, "127.0.0.1", ""},
  };
  for (const Case& c : cases) {
    TlsPeerCheck check;
    if (c.use_ca_file) check.ca_file = certs_.ca_file;
    check.verify = c.verify;
    std::string result = round_trip(check, c.host);
    if (*c.error_part == '\0') {
      EXPECT_EQ(result, "") << c.what;
    } else {
      EXPECT_NE(result.find(c.error_part), std::string::npos) << c.what << ": " << result;
    }
  }
}

TEST_F(TlsClientTest, ACertificateForAnotherHostIsRefused) {
  // The certificate names localhost and 127.0.0.1; dialling 127.0.0.1 and
  // checking for another name must fail even though the chain is trusted.
  std::string error;
  ASSERT_TRUE(tls_client_setup(TlsPeerCheck{certs_.ca_file, true}, error)) << error;
  Channel listener;
  int port = listen_port(listener);
  ASSERT_GT(port, 0);
  std::thread server([&listener] {
    if (listener.wait_readable(10, 0) != 1) return;
    std::unique_ptr<Channel> served = listener.accept();
    if (served) served->tls_accept();
  });
  Channel client;
  ASSERT_TRUE(client.open("127.0.0.1", port, 5));
  EXPECT_FALSE(client.tls_connect("directory.example.org"));
  EXPECT_NE(client.last_error().find("hostname mismatch"), std::string::npos) << client.last_error();
  EXPECT_FALSE(client.tls_active());
  client.close();
  server.join();
}

TEST_F(TlsClientTest, SetUpRefusalsStayUntilMended) {
  std::string error;
  EXPECT_FALSE(tls_client_setup(TlsPeerCheck{"/nonexistent/peers.crt", true}, error));
  EXPECT_EQ(error.rfind("tls_client_ca_file '/nonexistent/peers.crt' cannot be used: ", 0), 0u) << error;
  // A named CA file that cannot be read must not fall back to the system store.
  std::string later;
  EXPECT_EQ(tls_client_context(later), nullptr);
  EXPECT_EQ(later, error);
  // A file that opens but holds no certificate is refused at first use.
  const std::string junk = (folder_ / "junk.crt").string();
  { std::FILE* f = std::fopen(junk.c_str(), "w"); std::fputs("not a certificate\n", f); std::fclose(f); }
  ASSERT_TRUE(tls_client_setup(TlsPeerCheck{junk, true}, error)) << error;
  std::string first;
  EXPECT_EQ(tls_client_context(first), nullptr);
  EXPECT_EQ(first.rfind("tls_client_ca_file '" + junk + "' cannot be used: ", 0), 0u) << first;
  Channel never_opened;
  EXPECT_FALSE(never_opened.tls_connect());
  EXPECT_EQ(never_opened.last_error(), "Socket Not Open");

  foundation::IniStore settings;
  ASSERT_TRUE(settings.load_table());
  EXPECT_TRUE(tls_peer_check_from(settings).verify);
  settings.set("tls_client_verify", "no");
  settings.set("tls_client_ca_file", certs_.ca_file);
  TlsPeerCheck read = tls_peer_check_from(settings);
  EXPECT_FALSE(read.verify);
  EXPECT_EQ(read.ca_file, certs_.ca_file);
}

}  // namespace
}  // namespace kestrune::net
