// The modules page: the listener lines of the settings file changed, added
// and removed. Each line is looked at by itself; lines inside a host or
// agent section are never touched. The running listeners change only when
// the server starts again, so every save offers the reload.
#include "foundation/strings.h"
#include "web/admin/module_lines.h"
#include "web/admin/setup_commands.h"
#include "web/admin/setup_save.h"

namespace kestrune::web {
namespace {

// Changes, adds and removes listener lines by running over the units of the settings text and
// building a new text from them. Each handler wraps its edit in a callback for save_settings_text,
// which runs it on the text read under the file's lock and then shows the page. A callback that
// returns false drops all the text built so far, so a save applies completely or not at all. Units
// that are not being edited are copied as they stand.
constexpr long kLargestPort = 65535;
constexpr long kLargestNumber = 2147483647;

std::string modules_page(AdminRequest& request, int) { return setup_template(request, "setup_modules.tpl"); }

// Form fields and removals find a module by its id, so a module line without one counts as not
// editable: the callers copy it unchanged, like any other text.
std::optional<ModuleLine> identified_module(const SettingsUnit& unit) {
  if (!unit_is_key(unit, "module")) return std::nullopt;
  ModuleLine line = parse_module_value(unit_value(unit));
  if (line.id.empty()) return std::nullopt;
  return line;
}

// Returns false in every case, so a check can set its error and leave in one statement.
bool refuse(std::string& error, std::string text) {
  error = std::move(text);
  return false;
}

// A word of the form for a module line: one line, no blanks.
bool module_word_field(VariableSet& variables, const std::string& field, std::optional<std::string>& out,
                       std::string& error) {
  out.reset();
  const auto value = variables.get(field);
  if (!value) return true;
  if (!is_module_word(*value)) {
    return refuse(error, "The field '" + html_field(field) + "' must be one word without blanks");
  }
  out = std::string(*value);
  return true;
}

// A number of the form; `error` is taken from the variables when refused.
bool module_number_field(VariableSet& variables, const std::string& field, long largest, std::optional<long>& out,
                         std::string& error) {
  // Noted before the call because number_field turns an empty text into 0, after which "left
  // blank" and "0" look the same.
  const bool empty = variables.get(field).value_or("").empty();
  if (!number_field(variables, field, largest, out)) {
    error = std::string(variables.get("error").value_or(""));
    // The text moves into `error` because the caller reports it from there; save_settings_text
    // sets the variable again once the page is built.
    variables.remove_exact("error");
    return false;
  }
  // A blank field now counts as not given: a save keeps the line's old timeout or max, and an add
  // takes the default. A typed 0 stays 0.
  if (empty) out.reset();
  return true;
}

}  // namespace

// Fields are matched to lines by id: for the id "web1" the port is read from "mod_web1_port". A
// missing address, timeout or max keeps the value of the line, but the port has to come from the
// form for every identified module.
std::string cmd_modules_save(AdminRequest& request, int level) {
  VariableSet& variables = request.variables;
  const TextChange change = [&](std::string_view old_text, std::string& new_text, std::string& error) {
    for (const SettingsUnit& unit : settings_units(old_text)) {
      std::optional<ModuleLine> line = identified_module(unit);
      if (!line) {
        new_text += unit.text;
        continue;
      }
      const std::string prefix = "mod_" + line->id + "_";
      std::optional<std::string> address;
      std::optional<long> port, timeout, max;
      if (!module_word_field(variables, prefix + "ip", address, error) ||
          !module_number_field(variables, prefix + "port", kLargestPort, port, error) ||
          !module_number_field(variables, prefix + "timeout", kLargestNumber, timeout, error) ||
          !module_number_field(variables, prefix + "max", kLargestNumber, max, error)) {
        return false;
      }
      // A listener without a port cannot be guessed into one.
      if (!port || *port == 0) {
        return refuse(error, "The module '" + html_field(line->id) + "' needs a port (field '" +
                                 html_field(prefix + "port") + "')");
      }
      if (address) line->address = *address;
      line->port = *port;
      if (timeout) line->timeout = *timeout;
      if (max) line->max = *max;
      // The unit before may be a last line without a line end; without this the module line would
      // be glued onto it.
      if (!new_text.empty() && new_text.back() != '\n') new_text += "\r\n";
      new_text += format_module_line(*line) + "\r\n";
    }
    return true;
  };
  return save_settings_text(request, change, SaveEffect::kOffersReload, modules_page, level);
}

std::string cmd_modules_add(AdminRequest& request, int level) {
  VariableSet& variables = request.variables;
  const std::string type(variables.get("mod_type").value_or(""));
  const std::string id(variables.get("mod_id").value_or(""));
  if (type.empty() || id.empty()) {
    variables.set("error", "A new module needs a type and a name");
    return modules_page(request, level);
  }
  std::string error;
  std::optional<std::string> address;
  std::optional<long> port, timeout, max;
  // These checks need only the form, so they run before the file is locked. Whether the name is
  // taken depends on the file, so that is tested inside the callback.
  const bool fine = [&] {
    if (!is_module_word(type)) return refuse(error, "The field 'mod_type' must be one word without blanks");
    if (!is_module_word(id)) return refuse(error, "The field 'mod_id' must be one word without blanks");
    if (!module_word_field(variables, "mod_ip", address, error)) return false;
    if (!address) return refuse(error, "A new module needs an address (field 'mod_ip')");
    return module_number_field(variables, "mod_port", kLargestPort, port, error) &&
           module_number_field(variables, "mod_timeout", kLargestNumber, timeout, error) &&
           module_number_field(variables, "mod_max", kLargestNumber, max, error);
  }();
  if (!fine) {
    variables.set("error", error);
    return modules_page(request, level);
  }
  ModuleLine line;
  line.type = type;
  line.address = *address;
  // A port that is missing, blank or 0 takes the default of the type, whereas a timeout or max of
  // 0 is kept as entered.
  line.port = port && *port > 0 ? *port : default_module_port(type);
  line.timeout = timeout ? *timeout : kDefaultModuleTimeout;
  line.max = max ? *max : kDefaultModuleMax;
  line.id = id;
  const std::string new_line = format_module_line(line);

  const TextChange change = [&](std::string_view old_text, std::string& new_text, std::string& why) {
    const std::vector<SettingsUnit> units = settings_units(old_text);
    bool written = false;
    for (const SettingsUnit& unit : units) {
      // Names are compared without regard to case, so "Mail" is refused when "mail" exists.
      if (const auto existing = identified_module(unit); existing && foundation::equals_ignore_case(existing->id, id)) {
        return refuse(why, "A module named '" + html_field(id) + "' exists already");
      }
      // The new line goes in front of the first module line, with or without an id. The loop still
      // runs to the end, so a duplicate found further down refuses the save although the line was
      // already placed.
      if (!written && unit_is_key(unit, "module")) {
        if (!new_text.empty() && new_text.back() != '\n') new_text += "\r\n";
        new_text += new_line + "\r\n";
        written = true;
      }
      new_text += unit.text;
    }
    // With no module line to stand before, the new one is appended, and append_lines is told
    // whether the text ends inside a section.
    if (!written) append_lines(new_text, {new_line}, ends_in_section(units));
    return true;
  };
  return save_settings_text(request, change, SaveEffect::kOffersReload, modules_page, level);
}

std::string cmd_modules_del(AdminRequest& request, int level) {
  VariableSet& variables = request.variables;
  const std::string id(variables.get("mod_id").value_or(""));
  if (id.empty()) {
    variables.set("error", "Name the module to remove");
    return modules_page(request, level);
  }
  const TextChange change = [&](std::string_view old_text, std::string& new_text, std::string& error) {
    bool removed = false;
    for (const SettingsUnit& unit : settings_units(old_text)) {
      const auto line = identified_module(unit);
      // The loop goes on after a match, so every line with this id is removed, ignoring case.
      if (line && foundation::equals_ignore_case(line->id, id)) {
        removed = true;
        continue;
      }
      new_text += unit.text;
    }
    // Refusing here keeps a mistyped name from rewriting the file and replacing the backup copy
    // with an identical text.
    if (!removed) return refuse(error, "No module named '" + html_field(id) + "'");
    return true;
  };
  return save_settings_text(request, change, SaveEffect::kOffersReload, modules_page, level);
}

}  // namespace kestrune::web
