// The variable set of one web request: every template expansion, form decode
// and page handler of that request reads and writes it. The one idea: each
// entry remembers where it came from. Form fields (decoded from the client's
// request) and program variables (set by the server and by `define`) share one
// ordered list and one lookup, but the engine's own controls and the names of
// included files are taken from program variables only, so a client can never
// steer an include or switch on debug output by sending a field of that name.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::web {

enum class VariableOrigin : std::uint8_t {
  kProgram,  // set by the server or a template; names folded to lower case
  kForm,     // decoded from the request; name kept exactly as sent
};

struct Variable {
  std::string name;
  std::optional<std::string> value;
  std::string file;  // attached temporary file ("" for none), deleted with the entry
  VariableOrigin origin = VariableOrigin::kProgram;
};

// 1 when the text begins, without case, with "yes", "on", "true" or "chec"
// (from "checked"), or reads as a non-zero decimal number; -1 otherwise; 0
// when there is no text.
int text_is_true(std::optional<std::string_view> text);

class VariableSet {
 public:
  VariableSet() = default;
  // Deletes every attached file.
  ~VariableSet();
  VariableSet(const VariableSet&) = delete;
  VariableSet& operator=(const VariableSet&) = delete;
  VariableSet(VariableSet&& other) noexcept = default;
  VariableSet& operator=(VariableSet&& other) noexcept;

  // ---- Program variables --------------------------------------------------
  // Replaces the value of the entry with exactly that name (its attached file
  // is deleted and it becomes a program variable); otherwise appends a new
  // entry with the name in lower case.
  void set(std::string_view name, std::optional<std::string_view> value);
  // As set, but the name is kept as given and `file` is attached.
  void set_with_file(std::string_view name, std::optional<std::string_view> value,
                     std::string file);
  // As set, but the entry keeps (or takes) the given origin: a template's
  // `define` of a value that came from a form field stays a form value.
  void set_with_origin(std::string_view name, std::optional<std::string_view> value,
                       VariableOrigin origin);

  // ---- Form fields (the form decoder) ---------------------------------------
  // Name kept exactly as sent; replaces the entry of that exact name (and
  // deletes its attached file). `file` ("" for none) is attached.
  void set_form(std::string_view name, std::optional<std::string_view> value,
                std::string file = {});

  // ---- Reading --------------------------------------------------------------
  // The first entry whose name equals `name` exactly, or null.
  const Variable* find(std::string_view name) const;
  // The first entry of that exact name when it is a program variable, or null.
  const Variable* find_program(std::string_view name) const;
  // Value of the first entry of that name, of any origin (none when missing or
  // valueless).
  std::optional<std::string_view> get(std::string_view name) const;
  // The same, only from a program variable.
  std::optional<std::string_view> get_program(std::string_view name) const;
  // Attached file of the first entry of that name ("" when none).
  std::string get_file(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }

  // Removes the first entry whose name matches the wildcard pattern ("*" and
  // "?", letter case significant; "*" alone matches every name). True when one
  // was removed. Its attached file is deleted.
  bool remove(std::string_view pattern);
  // Removes the first entry of exactly this name.
  bool remove_exact(std::string_view name);

  // text_is_true of the value: any origin, and program variables only.
  int is_true(std::string_view name) const;
  int is_true_program(std::string_view name) const;

  const std::vector<Variable>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

 private:
  Variable* find_mutable(std::string_view name);
  bool erase_first(const std::function<bool(const Variable&)>& matches);
  void put(std::string_view name, std::optional<std::string_view> value, std::string file,
           VariableOrigin origin, bool fold_new_name);
  void delete_files();

  std::vector<Variable> entries_;
};

}  // namespace kestrune::web
