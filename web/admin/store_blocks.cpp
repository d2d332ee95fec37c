// The status blocks of the store: bins, schema fields, structures and maps,
// dynamic entries and the data checksums. Rows are copied out of the store
// (bin figures under each bin's read lock, registrations under
// LDAP_DYNAMIC) before the first body is expanded.
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "ldap/service/dynamic_entries.h"
#include "ldap/service/ldap_setup.h"
#include "schema/checksum.h"
#include "schema/schema.h"
#include "store/bin_status.h"
#include "store/data_bank.h"
#include "store/data_checksums.h"
#include "web/admin/status_blocks.h"
#include "web/admin/status_format.h"
#include "web/template/template_engine.h"
#include "web/template/variable_set.h"

namespace kestrune::web {
namespace {

// The loaded store, or null.
std::shared_ptr<ldap::LdapShared> loaded_store() {
  // The tests run from the outside in, since each one dereferences what the one before it checked.
  // Callers hold the returned pointer for the whole block, which keeps the shared object alive
  // while rows are expanded, and they return without expanding a row when it is null.
  std::shared_ptr<ldap::LdapShared> shared = ldap::ldap_shared();
  if (!shared || !shared->bank || !shared->bank->ready()) return nullptr;
  return shared;
}

std::string unsigned_text(unsigned long value) {
  char text[32];
  std::snprintf(text, sizeof text, "%lu", value);
  return text;
}

}  // namespace

// Each bin becomes one expansion of the block's body, with the variables overwritten from row to
// row. Every variable is therefore set or removed on each pass, before expand_row.
void begin_bins(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  std::shared_ptr<ldap::LdapShared> shared = loaded_store();
  if (!shared) return;
  const std::vector<store::BinStatus> bins = store::bin_statuses(shared->bank->access());
  for (std::size_t i = 0; i < bins.size(); ++i) {
    const store::BinStatus& bin = bins[i];
    char number[16];
    // The number is the bin's position in the returned list, counted from 0 and padded to four
    // digits, so the eighth bin shows as "0007".
    std::snprintf(number, sizeof number, "%04d", static_cast<int>(i));
    variables.set("bin_num", number);
    variables.set("bin_loaded", bin.loaded ? "true" : "false");
    variables.set("bin_lock", bin.holder);
    variables.set("bin_size", std::to_string(bin.size));
    variables.set("bin_clear", std::to_string(bin.clear_size));
    variables.set("bin_clear_num", std::to_string(bin.clear_blocks));
    // A busy bin shows 0 records, whatever count its status carries.
    variables.set("bin_records", std::to_string(bin.busy ? 0 : bin.records));
    variables.set("bin_read", std::to_string(bin.readers));
    variables.set("bin_file", bin.path);
    // A bin without a lowest or highest DN loses the variable for its row, so the DN of the bin
    // before it does not show.
    set_or_remove(variables, "bin_low", bin.lowest_dn.value_or(""));
    set_or_remove(variables, "bin_high", bin.highest_dn.value_or(""));
    // A negative count is raised to 0 before the cast, which would otherwise turn -1 into a huge
    // unsigned number.
    variables.set("bin_use_count", counter_text(static_cast<std::uint64_t>(bin.use_count < 0 ? 0 : bin.use_count)));
    // An unsorted bin gets a single blank, not "false" as bin_loaded does, so the variable stays
    // set with a value that is not empty.
    variables.set("bin_sorted", bin.sorted ? "true" : " ");
    expand_row(engine, call);
  }
}

void begin_schema_fields(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  std::shared_ptr<ldap::LdapShared> shared = loaded_store();
  if (!shared) return;
  // A row owns its texts and numbers, so the second loop reads nothing from the schema fields.
  struct Row {
    std::string id, name, extra, type;
    std::size_t size;
    int usage;
  };
  std::vector<Row> rows;
  for (const schema::SchemaField* field : shared->bank->schema().fields()) {
    // The initialisers follow the member order of Row: id, name, extra, type, size, usage. The
    // usage count is loaded once here, so searches made while the page is expanded do not change
    // the figures.
    rows.push_back({field->id.printed(), field->name, field_extra_text(*field),
                    std::string(field_type_text(field->type)), static_cast<std::size_t>(field->max_length),
                    field->usage_count.load()});
  }
  for (const Row& row : rows) {
    set_or_remove(variables, "field_extra", row.extra);
    variables.set("field_id", row.id);
    variables.set("field_name", row.name);
    // A maximum length of 0 removes field_size instead of showing "0"; a length of 256 shows as
    // "256".
    set_or_remove(variables, "field_size", row.size == 0 ? "" : std::to_string(row.size));
    variables.set("field_search", std::to_string(row.usage));
    variables.set("field_type", row.type);
    expand_row(engine, call);
  }
}

void begin_schema_struct(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  std::shared_ptr<ldap::LdapShared> shared = loaded_store();
  if (!shared) return;
  for (const auto& structure : shared->bank->schema().structures()) {
    variables.set("struct_id", structure->id.printed());
    variables.set("struct_name", structure->name);
    // The system, required and allowed lists are shown only as their lengths, so two required
    // fields give "2".
    variables.set("struct_system", std::to_string(structure->system.size()));
    variables.set("struct_requires", std::to_string(structure->required.size()));
    variables.set("struct_allowed", std::to_string(structure->allowed.size()));
    expand_row(engine, call);
  }
}

void begin_schema_maps(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  std::shared_ptr<ldap::LdapShared> shared = loaded_store();
  if (!shared) return;
  for (const auto& map : shared->bank->schema().maps()) {
    // Here field_name is the name of the map itself; what it points to goes into field_map and
    // field_id.
    variables.set("field_name", map->name);
    // A field target takes precedence over a structure target. A map with neither still gets its
    // row, with "unknown" and "none", so the values of the previous map are not carried over.
    if (map->field != nullptr) {
      variables.set("field_map", map->field->name);
      variables.set("field_id", map->field->id.printed());
    } else if (map->structure != nullptr) {
      variables.set("field_map", map->structure->name);
      variables.set("field_id", map->structure->id.printed());
    } else {
      variables.set("field_map", "unknown");
      variables.set("field_id", "none");
    }
    expand_row(engine, call);
  }
}

void begin_dynamic_list(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  // The subtrees come from the dynamic entries and not from the bank, so this block does not ask
  // for a loaded store. An empty list expands nothing.
  for (const ldap::DynamicSubtree& subtree : ldap::dynamic_entries().subtrees()) {
    variables.set("dyn_dn", subtree.pattern);
    variables.set("dyn_min", std::to_string(subtree.minimum));
    variables.set("dyn_max", std::to_string(subtree.maximum));
    expand_row(engine, call);
  }
}

void begin_dynamic(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  // The clock is read once, so all the remaining times in the list count from the same moment.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  for (const ldap::ExpiryRegistration& registration : ldap::dynamic_entries().registrations()) {
    variables.set("dyn_dn", registration.dn);
    // This block reuses the variable names of begin_dynamic_list with other meanings: dyn_min
    // carries the absolute expiry time, and dyn_max is a fixed "0".
    variables.set("dyn_min", std::to_string(registration.expiry));
    variables.set("dyn_max", "0");
    // An expiry of 1500 at time 1200 gives "300". The figure is negative once the expiry has
    // passed.
    variables.set("dyn_timeout", std::to_string(registration.expiry - now));
    expand_row(engine, call);
  }
}

void begin_crc(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  std::shared_ptr<ldap::LdapShared> shared = loaded_store();
  if (!shared) return;
  const std::optional<std::string_view> base = variables.get("crcbase");
  std::optional<std::string> wanted;
  // A missing and an empty crcbase both leave wanted without a value, so an empty form field acts
  // like no field. The text is copied because the loop below changes the variable set that the
  // view was read from.
  if (base && !base->empty()) wanted = std::string(*base);
  const std::vector<schema::DataChecksum> rows = store::data_checksums(shared->bank->access(), wanted);
  for (const schema::DataChecksum& row : rows) {
    // A checksum row without a name still gets its line, with an empty base DN.
    variables.set("crc_basedn", row.name.value_or(""));
    variables.set("crc_count", std::to_string(row.count));
    variables.set("crc_value", unsigned_text(row.own_sum));
    variables.set("crc_sub_value", unsigned_text(row.subtree_sum));
    expand_row(engine, call);
  }
}

}  // namespace kestrune::web
