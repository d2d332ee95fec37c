// The status pages' rows of the administrator block table.
#include "web/admin/status_blocks.h"

#include <array>

#include "web/admin/backup_pages.h"

namespace kestrune::web {
namespace {

// Ties each block name in a template to its handler and to the word that closes the block; the log
// viewers at the end have no closing word. begin_backup comes from the backup pages' header, the
// other handlers from this module's own. The array takes its size from the rows, so a new one
// needs no count changed.
constexpr auto kStatusBlocks = std::to_array<BlockRow>({
    {"begin_module", begin_module, "end_module", 0},
    {"begin_failed_module", begin_failed_module, "end_failed_module", 0},
    {"begin_connection", begin_connection, "end_connection", 0},
    {"begin_connection_past", begin_connection_past, "end_connection_past", 0},
    {"begin_ip_limit", begin_ip_limit, "end_ip_limit", 0},
    {"begin_ip_list", begin_ip_list, "end_ip_list", 0},
    {"begin_threads", begin_threads, "end_threads", 0},
    {"begin_mutex_main", begin_mutex_main, "end_mutex_main", 0},
    {"begin_mutex_string", begin_mutex_string, "end_mutex_string", 0},
    {"begin_mutex_bin", begin_mutex_bin, "end_mutex_bin", 0},
    {"begin_bins", begin_bins, "end_bins", 0},
    {"begin_schema_fields", begin_schema_fields, "end_schema_fields", 0},
    {"begin_schema_struct", begin_schema_struct, "end_schema_struct", 0},
    {"begin_schema_maps", begin_schema_maps, "end_schema_maps", 0},
    {"begin_dynamic_list", begin_dynamic_list, "end_dynamic_list", 0},
    {"begin_dynamic", begin_dynamic, "end_dynamic", 0},
    {"begin_crc", begin_crc, "end_crc", 0},
    {"begin_backup", begin_backup, "end_backup", 0},
    {"begin_replicate_in", begin_replicate_in, "end_replicate_in", 0},
    {"begin_replicate_out", begin_replicate_out, "end_replicate_out", 0},
    {"display_log", display_log, "", 0},
    {"crc_log", crc_log, "", 0},
    {"rep_log", rep_log, "", 0},
});

}  // namespace

// The table has static storage, so a BlockTable that refers to it stays valid for the whole run of
// the program.
BlockTable status_block_rows() { return kStatusBlocks; }

}  // namespace kestrune::web
