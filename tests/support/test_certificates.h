// A throwaway certificate authority and a server certificate it signed,
// naming "localhost" and 127.0.0.1, made with the openssl tool in a folder,
// for tests of TLS in both directions.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kestrune::testing_support {

struct TestCertificates {
  std::string ca_file;    // the authority's certificate (what a client trusts)
  std::string cert_file;  // the server's certificate
  std::string key_file;   // the server's key
  bool made = false;
};

inline TestCertificates make_test_certificates(const std::filesystem::path& folder) {
  TestCertificates out;
  const std::string dir = folder.string();
  out.ca_file = dir + "/ca.crt";
  out.cert_file = dir + "/server.crt";
  out.key_file = dir + "/server.key";
  const std::string quiet = " >/dev/null 2>&1";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string ca = "openssl req -x509" + ec + " -keyout " + dir + "/ca.key -out " + out.ca_file +
                         " -days 2 -subj /CN=Kestrune-Test-CA" + quiet;
  const std::string server = "openssl req -x509" + ec + " -keyout " + out.key_file + " -out " + out.cert_file +
                             " -days 2 -subj /CN=localhost -CA " + out.ca_file + " -CAkey " + dir +
                             "/ca.key -addext subjectAltName=DNS:localhost,IP:127.0.0.1" + quiet;
  out.made = std::system(ca.c_str()) == 0 && std::system(server.c_str()) == 0;
  return out;
}

}  // namespace kestrune::testing_support
