// The replication settings page: "replicate.ini" in the work area read into
// the page's variables, and written back from the form.
//
// The shared secret (`replicate_password`) and the write-through manager
// password are never sent to the page: the form shows them empty, and an
// empty field on save keeps what the file holds. Form values lose CR and LF
// before they are written, so no value can add a line of its own to the
// settings file.
#pragma once

#include <string>

#include "web/admin/admin_request.h"

namespace kestrune::web {

inline constexpr std::string_view kReplicateFile = "replicate.ini";

// The secrets the file holds now, kept when the form leaves them empty.
struct ReplicateSecrets {
  std::string password;          // replicate_password
  std::string manager_password;  // the write-through shell lines' password
};

// The whole file for the form `variables` (every line ends in CR LF).
// `manual` is the address line 10 names.
std::string replicate_ini_text(const VariableSet& variables, const std::string& work_area, std::string_view manual,
                               const ReplicateSecrets& kept);

// Reads "replicate.ini" of `work_area` into the page variables (proposals
// when it does not exist) and returns the secrets it holds.
ReplicateSecrets load_replicate_setup(VariableSet& variables, const std::string& work_area);

std::string cmd_rep_setup(AdminRequest& request, int level);
std::string cmd_rep_setup_save(AdminRequest& request, int level);

}  // namespace kestrune::web
