// The replication blocks: the DN patterns applied here and the partners
// changes go to, from the replication settings in force. Without
// replication both are empty and the pages say "not configured".
#include <memory>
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
  for (const replication::MirrorPartner& partner : mirror->settings.partners) {
    variables.set("replicate_tagname", partner.tag);
    variables.set("replicate_server", partner.host);
    variables.set("replicate_port", std::to_string(partner.port));
    variables.set("replicate_dn", partner.dn_pattern);
    variables.set("replicate_storage", mirror->journal ? mirror->journal->partner_directory(partner) : "");
    // The sending side's state (channel, busy flag, failures, next send)
    // belongs to the sending thread; until one runs these stay unset and
    // the page says so.
    for (const char* name : {"replicate_active", "replicate_lock", "replicate_fails", "replicate_touch",
                             "replicate_tcheck"}) {
      variables.remove_exact(name);
    }
    expand_row(engine, call);
  }
}

}  // namespace kestrune::web
