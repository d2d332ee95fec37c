// The block rows of the status and monitoring pages: listener modules and
// their connections, admission limits, threads, locks, bins, schema,
// dynamic entries, replication and the log viewers.
//
// Every handler copies its rows first (under the lock that guards them, or
// through a snapshot that does) and only then expands the body, so no
// template expansion runs while a named lock or the thread list is held: a
// block nested in the body may take any lock without inverting an order.
#pragma once

#include "web/template/block_table.h"

namespace kestrune::web {

BlockTable status_block_rows();

// The handlers, one group per file.
// server_blocks.cpp
void begin_module(TemplateEngine& engine, VariableSet& variables, const BlockCall& call);
void begin_failed_module(TemplateEngine& engine, VariableSet& variables, const BlockCall& call);
void begin_connection(TemplateEngine& engine, VariableSet& variables, const BlockCall& call);
void begin_connection_past(TemplateEngine& engine, VariableSet& variables, const BlockCall& call);
void begin_ip_limit(TemplateEngine& engine, VariableSet& variables, const BlockCall& call);
void begin_ip_list(TemplateEngine& engine, VariableSet& variables, const BlockCall& call);
void begin_threads(TemplateEngine& engine, VariableSet& variables, const BlockCall& call);
void begin_mutex_main(TemplateEngine& engine, VariableSet& variables, const BlockCall& call);
void begin_mutex_string(TemplateEngine& engine, VariableSet& variables, const BlockCall& call);
void begin_mutex_bin(TemplateEngine& engine, VariableSet& variables, const BlockCall& call);
// store_blocks.cpp
void begin_bins(TemplateEngine& engine, VariableSet& variables, const BlockCall& call);
void begin_schema_fields(TemplateEngine& engine, VariableSet& variables, const BlockCall& call);
void begin_schema_struct(TemplateEngine& engine, VariableSet& variables, const BlockCall& call);
void begin_schema_maps(TemplateEngine& engine, VariableSet& variables, const BlockCall& call);
void begin_dynamic_list(TemplateEngine& engine, VariableSet& variables, const BlockCall& call);
void begin_dynamic(TemplateEngine& engine, VariableSet& variables, const BlockCall& call);
void begin_crc(TemplateEngine& engine, VariableSet& variables, const BlockCall& call);
// replicate_blocks.cpp
void begin_replicate_in(TemplateEngine& engine, VariableSet& variables, const BlockCall& call);
void begin_replicate_out(TemplateEngine& engine, VariableSet& variables, const BlockCall& call);
// log_blocks.cpp (the import log viewer is the import pages' display_suck_log)
void display_log(TemplateEngine& engine, VariableSet& variables, const BlockCall& call);
void crc_log(TemplateEngine& engine, VariableSet& variables, const BlockCall& call);
void rep_log(TemplateEngine& engine, VariableSet& variables, const BlockCall& call);

}  // namespace kestrune::web
