// The security page: the allow list of every module, the server-wide
// "allow_ip" list and the admission limits per module (connections at once,
// connection rate, password guesses). Limits apply from the next start, so
// a save offers the reload.
#include "web/admin/module_lines.h"
#include "web/admin/setup_commands.h"
#include "web/admin/setup_save.h"

namespace kestrune::web {
namespace {

constexpr long kLargestNumber = 2147483647;

// The numbers of one module's limit fields; a field missing from the form
// keeps what was last read into the same slot.
struct LimitSlots {
  long connections = 0;
  long number = 0;
  long time = 0;
  long block = 0;
};

bool read_slot(VariableSet& variables, const std::string& field, long& slot) {
  std::optional<long> value;
  if (!number_field(variables, field, kLargestNumber, value)) return false;
  if (value) slot = *value;
  return true;
}

// The limit lines of one module, or false when a field is not a number.
bool limit_lines(VariableSet& variables, const std::string& id, LimitSlots& slots, std::vector<std::string>& lines) {
  const std::string prefix = "sec_" + id + "_";
  if (!read_slot(variables, prefix + "ip_connection", slots.connections) ||
      !read_slot(variables, prefix + "ip_rate_number", slots.number) ||
      !read_slot(variables, prefix + "ip_rate_time", slots.time) ||
      !read_slot(variables, prefix + "ip_rate_block", slots.block)) {
    return false;
  }
  if (slots.connections != 0) lines.push_back("max_ip_connection " + id + " " + std::to_string(slots.connections));
  if (slots.number > 0 && slots.time > 0 && slots.block > 0) {
    lines.push_back("max_ip_rate " + id + " " + std::to_string(slots.number) + " " + std::to_string(slots.time) + " " +
                    std::to_string(slots.block));
  }
  // The guess number and time share the rate's slots; a missing guess
  // block takes the rate block just used.
  long guess_block = slots.block;
  if (!read_slot(variables, prefix + "pass_guess_number", slots.number) ||
      !read_slot(variables, prefix + "pass_guess_time", slots.time) ||
      !read_slot(variables, prefix + "pass_guess_block", guess_block)) {
    return false;
  }
  if (slots.number > 0 && slots.time > 0 && guess_block > 0) {
    lines.push_back("max_pass_guess " + id + " " + std::to_string(slots.number) + " " + std::to_string(slots.time) +
                    " " + std::to_string(guess_block));
  }
  return true;
}

}  // namespace

std::string cmd_security_save(AdminRequest& request, int level) {
  VariableSet& variables = request.variables;
  if (!load_setup_settings(variables)) return "error/error.tpl";
  const auto allow_ip = one_line_field(variables, "sec_allow_ip");
  if (!allow_ip) return cmd_security(request, level);

  const TextChange change = [&](std::string_view old_text, std::string& new_text, std::string& error) {
    KeyedGroup modules{{"module"}, {}};
    KeyedGroup limits{{"max_ip_connection", "max_ip_rate", "max_pass_guess"}, {}};
    LimitSlots slots;
    for (const SettingsUnit& unit : settings_units(old_text)) {
      if (!unit_is_key(unit, "module")) continue;
      const std::string value = unit_value(unit);
      ModuleLine line = parse_module_value(value);
      if (line.id.empty()) {
        modules.lines.push_back("module " + value);
        continue;
      }
      const std::string allow_field = "sec_" + line.id + "_module_allow";
      if (const auto allow = variables.get(allow_field)) {
        if (!allow->empty() && !is_module_word(*allow)) {
          error = "The field '" + html_field(allow_field) + "' must be one list without blanks";
          return false;
        }
        line.allow = allow->empty() ? std::nullopt : std::optional<std::string>(*allow);
      }
      // A form without the field keeps the line's allow list: dropping it
      // would open the module to every address.
      modules.lines.push_back(format_module_line(line));
      if (!limit_lines(variables, line.id, slots, limits.lines)) {
        error = std::string(variables.get("error").value_or(""));
        variables.remove_exact("error");
        return false;
      }
    }
    std::vector<KeyedGroup> groups = {modules};
    // Written even when empty; a form without the field keeps the line.
    if (variables.contains("sec_allow_ip")) groups.push_back(KeyedGroup{{"allow_ip"}, {"allow_ip " + *allow_ip}});
    groups.push_back(std::move(limits));
    new_text = keyed_rewrite(old_text, groups);
    return true;
  };
  return save_settings_text(request, change, SaveEffect::kOffersReload, cmd_security, level);
}

}  // namespace kestrune::web
