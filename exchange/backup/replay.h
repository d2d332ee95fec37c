// Applying one LDIF change record to the store through the store's own
// operations (validation, operational attributes, leaf and parent checks),
// as a client's request would be applied.
#pragma once

#include <string>

#include "exchange/ldif_writer.h"

namespace kestrune::store {
class DataBank;
}

namespace kestrune::exchange::backup {

// The LDAP result code (0 applied); `message` gets the store's reason.
int replay_change(store::DataBank& bank, const LdifChangeRecord& record, std::string& message);

}  // namespace kestrune::exchange::backup
