// The file import over the feed and the directory target.
#include "exchange/ldif_import.h"

#include <fstream>

#include "foundation/file_utils.h"
#include "ldap/service/ldap_setup.h"

namespace kestrune::exchange {

// Opens the file, obtains a directory target acting as "manager", runs one feed over both and
// copies out its report, which is filled even when records failed.
bool import_ldif_file(const std::string& path, const FeedOptions& options, FeedOutput output, FeedReport& report,
                      std::string& error) {
  // Binary mode keeps the octets unchanged, so the reader's position matches the file size.
  std::ifstream input(path, std::ios::binary);
  if (!input) {
    error = "Failed to locate file {" + path + "}";
    return false;
  }
  std::unique_ptr<ImportTarget> target = directory_import_target(ldap::ldap_shared(), "manager", "127.0.0.1", error);
  if (!target) return false;
  LdifFeed feed(*target, options, std::move(output));
  bool ok = feed.run_ldif(input, path, static_cast<std::uint64_t>(foundation::file_size(path)));
  report = feed.report();
  return ok;
}

}  // namespace kestrune::exchange
