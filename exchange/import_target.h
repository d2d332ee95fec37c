// Where an import's records go: the running directory, through the same
// request cores that LDAP clients' requests go through, with the rights of
// the "manager" user of user.dat.
//
// The one idea: an imported record is an LDAP request in all but its
// transport. Validation, modify semantics, rights, shell lines and the
// operational attributes are exactly those of ldapadd/ldapmodify, so an
// import and an ldapmodify of the same file give the same directory.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/ldif_writer.h"
#include "foundation/result.h"

namespace kestrune::ldap {
struct LdapShared;
}

namespace kestrune::exchange {

// The LDAP result code of one change and its message.
using ImportResult = foundation::Result;

class ImportTarget {
 public:
  virtual ~ImportTarget() = default;
  // Runs one record as its LDAP request.
  virtual ImportResult apply(const LdifChangeRecord& change) = 0;
  // The entry's attributes that a client may write (no operational ones),
  // for replace mode and for undoing a run; nothing when it does not exist.
  virtual std::optional<std::vector<LdifAttribute>> read(std::string_view dn) = 0;
  // Puts on disk what the target holds back of the records applied so far
  // (on the thread that applied them); a run calls it before it reports.
  virtual ImportResult flush() { return {}; }
};

// The directory of `shared` acting as the user `user` ("manager" for
// imports); null when the directory is not loaded or the user is missing.
// Its bin writes are batched (store/bin.h) and flushed about once a second
// and by flush(), so a bin that takes many records is written once per
// flush, not once per record.
// `operation_context` is the address written into the entries.
std::unique_ptr<ImportTarget> directory_import_target(std::shared_ptr<ldap::LdapShared> shared,
                                                      std::string_view user, std::string operation_context,
                                                      std::string& error);

}  // namespace kestrune::exchange
