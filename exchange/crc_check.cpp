// "-crc_check": loads schema and bins once, prints what the peers compare,
// and releases the store. The server is not running, so nothing else reads
// the store meanwhile.
#include "exchange/crc_check.h"

#include <string>

#include "foundation/ini_store.h"
#include "ldap/service/ldap_setup.h"
#include "schema/checksum.h"
#include "store/data_bank.h"
#include "store/data_checksums.h"

namespace kestrune::exchange {

bool crc_check(foundation::IniStore& settings, std::FILE* out) {
  std::fputs(schema::crc_self_test().c_str(), out);
  std::fflush(out);

  // Must come before ldap_setup, which is given these settings to load the store with.
  settings.set("nothreads", "true");
  bool loaded = ldap::ldap_setup(settings);
  std::shared_ptr<ldap::LdapShared> shared = loaded ? ldap::ldap_shared() : nullptr;
  // Covers a failed setup as well as one that left no shared state or no bank; both end in the
  // same banner.
  if (!shared || !shared->bank) {
    const std::string stars(70, '*');
    std::fprintf(out, "\n%s\n", stars.c_str());
    std::fputs("Databank and Schema are NOT OK, double check any error messages above.\n", out);
    std::fprintf(out, "%s\n", stars.c_str());
    // Only a setup that succeeded is cleared again.
    if (loaded) ldap::ldap_clear();
    std::fflush(out);
    return false;
  }
  std::fputs("\n***************************\n", out);
  std::fputs("Databank and Schema are OK.\n", out);
  std::fputs("***************************\n", out);

  // Borrowed from shared, so it and everything reached through it may be used only until the reset
  // below.
  store::DataBank& bank = *shared->bank;
  schema::SchemaChecksums sums = schema::schema_checksums(bank.schema(), true, true, out);
  std::fputs("\nSchema CRC's:\n", out);
  // The casts make the arguments match %lu whatever integer type the sums have.
  std::fprintf(out, "      Schema Total: %lu\n", static_cast<unsigned long>(sums.total));
  std::fprintf(out, "     Schema Fields: %lu\n", static_cast<unsigned long>(sums.fields));
  std::fprintf(out, "     Schema Struct: %lu\n", static_cast<unsigned long>(sums.structures));
  std::fputs("\nDataBase CRC's:\n", out);
  for (const schema::DataChecksum& row : store::data_checksums(bank.access())) {
    std::fputs(schema::data_checksum_line(row).c_str(), out);
  }
  std::fflush(out);
  // Gives up this function's own hold on the shared state before the module is cleared, so the
  // clearing is not outlived by a reference from here.
  shared.reset();
  ldap::ldap_clear();
  return true;
}

}  // namespace kestrune::exchange
