// Protocol trace files (setting `debug_ldap_log`) and the DN helpers the web
// pages and the directory pull use before accepting a DN.
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "ldap/protocol/ldap_message.h"

namespace kestrune::ldap {

namespace {
// Formats decoded messages as text with CRLF line ends, stores each trace in a file of its own,
// and splits and checks DNs. ldap_write_trace builds the name and the text once, then tries random
// suffixes until a file can be created. ldap_first_rdn and ldap_parent_dn cut at the same comma,
// so their results belong together.
constexpr const char* kEol = "\r\n";
constexpr int kTraceAttempts = 5;
}  // namespace

std::string ldap_trace_text(const BerList* controls, const BerList* message) {
  std::string out;
  out += "Control";
  out += kEol;
  out += "-------";
  out += kEol;
  if (controls) {
    out += ber_dump_text(*controls, "");
  } else {
    out += " NO CONTROL";
    out += kEol;
  }
  out += kEol;
  out += "Command";
  out += kEol;
  out += "-------";
  out += kEol;
  if (message) {
    out += ber_dump_text(*message, "");
  } else {
    out += " NO CMD";
    out += kEol;
  }
  return out;
}

bool ldap_write_trace(const LdapSession& session, const char* direction, const BerList* controls,
                      const BerList* message) {
  if (session.trace_directory.empty()) return false;
  char name[64];
  // Id 7 with direction "in" gives LDAP_7-in; id 0 and a null message share the dashed form.
  if (message && message->id != 0) {
    std::snprintf(name, sizeof name, "LDAP_%d-%s", message->id, direction);
  } else {
    std::snprintf(name, sizeof name, "LDAP_---%s", direction);
  }
  static thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string text = ldap_trace_text(controls, message);
  for (int attempt = 0; attempt < kTraceAttempts; ++attempt) {
    std::string path = session.trace_directory;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    path += '_';
    // The -1 leaves out the array's terminating NUL, so the pick is among 62 letters and digits.
    for (int k = 0; k < 6; ++k) path += kLetters[random() % (sizeof kLetters - 1)];
    // "x": the file is created here or not at all, so two traces never share one.
    std::FILE* file = std::fopen(path.c_str(), "wbx");
    // Any open failure is retried, not just a name already taken, so an unusable directory costs
    // five short sleeps before false is returned.
    if (!file) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // fclose stands first so that it runs even after a short write; it also flushes, so its
    // failure counts too.
    ok = std::fclose(file) == 0 && ok;
    return ok;
  }
  return false;
}

// ---------------------------------------------------------------- DN helpers

namespace {
// Position of the first comma not escaped by a backslash, or npos.
std::size_t first_unescaped_comma(std::string_view dn) {
  for (std::size_t i = 0; i < dn.size(); ++i) {
    if (dn[i] == '\\') {
      // Steps over the escaped character, whatever it is: in cn=a\,b,dc=x the comma at 5 is passed
      // and 7 is returned.
      ++i;
    } else if (dn[i] == ',') {
      return i;
    }
  }
  return std::string_view::npos;
}
}  // namespace

std::string ldap_first_rdn(std::string_view dn) {
  std::size_t comma = first_unescaped_comma(dn);
  if (comma == std::string_view::npos) return std::string(dn);
  return std::string(dn.substr(0, std::min<std::size_t>(comma, 511)));
}

std::optional<std::string> ldap_parent_dn(std::string_view dn) {
  std::size_t comma = first_unescaped_comma(dn);
  if (dn.empty() || comma == std::string_view::npos) return std::nullopt;
  // A DN whose first unescaped comma is its last character gives an empty string, not nullopt.
  std::size_t start = comma + 1;
  while (start < dn.size() && (dn[start] == ' ' || dn[start] == '\t' || dn[start] == ',')) ++start;
  return std::string(dn.substr(start));
}

int ldap_dn_check(std::string_view dn) {
  if (dn.empty()) return kLdapInappropriateMatching;
  // Unsigned, so that octets from 0x80 up, as in UTF-8 names, pass instead of comparing as
  // negative.
  for (unsigned char c : dn) {
    if (c < 0x20 || c == 0x7F) return kLdapInappropriateMatching;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = dn.find(',', start);
    std::string_view component = dn.substr(start, comma == std::string_view::npos ? dn.npos : comma - start);
    // An empty component has no "=" either, so a trailing comma makes the DN fail.
    if (component.find('=') == std::string_view::npos) return kLdapInappropriateMatching;
    if (comma == std::string_view::npos) return kLdapSuccess;
    start = comma + 1;
  }
}

}  // namespace kestrune::ldap
