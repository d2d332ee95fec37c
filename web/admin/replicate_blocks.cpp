// The replication blocks: the DN patterns applied here and the partners
// changes go to, from the replication settings in force. Without
// replication both are empty and the pages say "not configured".
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>
#include <string>

#include "replication/mirror.h"
#include "web/admin/status_blocks.h"
#include "web/admin/status_format.h"
#include "web/template/template_engine.h"
#include "web/template/variable_set.h"

namespace kestrune::web {

void begin_replicate_in(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  std::shared_ptr<replication::Mirror> mirror = replication::mirror_current();
  if (!mirror) return;
  // The settings of a run do not change while it serves; the shared
  // pointer keeps them alive, so no lock is held across the rows.
  for (const std::string& pattern : mirror->settings.replicate_in) {
    variables.set("replicate_dn", pattern);
    expand_row(engine, call);
  }
}

void begin_replicate_out(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  std::shared_ptr<replication::Mirror> mirror = replication::mirror_current();
  if (!mirror) return;
  // A copy, taken before the first row is expanded.
  const std::vector<replication::PartnerStatus> sending =
      mirror->sender ? mirror->sender->snapshot() : std::vector<replication::PartnerStatus>{};
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  for (const replication::MirrorPartner& partner : mirror->settings.partners) {
    variables.set("replicate_tagname", partner.tag);
    variables.set("replicate_server", partner.host);
    variables.set("replicate_port", std::to_string(partner.port));
    variables.set("replicate_dn", partner.dn_pattern);
    variables.set("replicate_storage", mirror->journal ? mirror->journal->partner_directory(partner) : "");
    // The sending thread's view of the partner, when one runs.
    const replication::PartnerStatus* status = nullptr;
    for (const replication::PartnerStatus& candidate : sending) {
      if (candidate.tag == partner.tag) status = &candidate;
    }
    if (status == nullptr) {
      for (const char* name : {"replicate_active", "replicate_fails", "replicate_touch", "replicate_tcheck"}) {
        variables.remove_exact(name);
      }
    } else {
      char active[32];
      std::snprintf(active, sizeof active, "--%d--", status->failures);
      variables.set("replicate_active", !status->connected ? "---" : status->failures == 0 ? "Yes" : active);
      variables.set("replicate_fails", std::to_string(status->failures));
      variables.set("replicate_touch", std::to_string(status->queued));
      variables.set("replicate_tcheck", elapsed_text(status->last_pass, now));
    }
    variables.set("replicate_lock", status != nullptr && status->locked ? "locked" : "--");
    expand_row(engine, call);
  }
}

}  // namespace kestrune::web
