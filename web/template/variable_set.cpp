// Request variables: one ordered list, first exact match wins, each entry
// tagged with the origin that last set it.
#include "web/template/variable_set.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "foundation/file_utils.h"
#include "foundation/strings.h"

namespace kestrune::web {

using foundation::compare_bounded_ignore_case;
using foundation::lower_copy;

// The words are tested as prefixes, so "YES please" gives 1. Otherwise the leading number decides:
// "12abc" gives 1, while "0", "off" and the empty text give -1.
int text_is_true(std::optional<std::string_view> text) {
  if (!text) return 0;
  for (std::string_view word : {"yes", "on", "true", "chec"}) {
    if (text->size() >= word.size() && compare_bounded_ignore_case(*text, word, word.size()) == 0)
      return 1;
  }
  // strtol needs a terminated string, which a string_view does not promise, hence the copy.
  const std::string copy(*text);
  return std::strtol(copy.c_str(), nullptr, 10) != 0 ? 1 : -1;
}

VariableSet::~VariableSet() { delete_files(); }

// The old entries' files go first, while their paths are still known. Clearing the source leaves
// its destructor no files to delete, as they now belong to this set. Without the self-check,
// assigning a set to itself would delete its own files.
VariableSet& VariableSet::operator=(VariableSet&& other) noexcept {
  if (this != &other) {
    delete_files();
    entries_ = std::move(other.entries_);
    other.entries_.clear();
  }
  return *this;
}

void VariableSet::delete_files() {
  for (const Variable& entry : entries_) {
    if (!entry.file.empty()) foundation::remove_file(entry.file);
  }
}

// The pointer leads into the vector, so a later append or erase can invalidate it.
const Variable* VariableSet::find(std::string_view name) const {
  for (const Variable& entry : entries_) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

Variable* VariableSet::find_mutable(std::string_view name) {
  return const_cast<Variable*>(std::as_const(*this).find(name));
}

// The origin tested is that of the last write: a name written by set and then by set_form yields
// null here.
const Variable* VariableSet::find_program(std::string_view name) const {
  const Variable* entry = find(name);
  return entry != nullptr && entry->origin == VariableOrigin::kProgram ? entry : nullptr;
}

// Shared by all setters. With folding, "Foo" first looks for "Foo", then for "foo", and is
// appended as "foo" if both are missing; an entry that is found keeps its stored spelling. Without
// folding, "Foo" and "foo" stay separate entries.
void VariableSet::put(std::string_view name, std::optional<std::string_view> value,
                      std::string file, VariableOrigin origin, bool fold_new_name) {
  Variable* entry = find_mutable(name);
  // A folded name may already be present under its lower-case spelling; it
  // is the same variable, not a second one that lookups would never reach.
  std::string folded;
  if (entry == nullptr && fold_new_name) {
    folded = lower_copy(name);
    entry = find_mutable(folded);
  }
  if (entry == nullptr) {
    entries_.push_back(Variable{fold_new_name ? folded : std::string(name), std::nullopt, {}, origin});
    entry = &entries_.back();
  } else if (!entry->file.empty() && entry->file != file) {
    // Passing the path already attached must not delete it, since the entry goes on using that
    // file.
    foundation::remove_file(entry->file);
  }
  // No value and empty text stay distinct: text_is_true gives 0 for the first and -1 for the
  // second.
  entry->value = value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
  entry->file = std::move(file);
  entry->origin = origin;
}

void VariableSet::set(std::string_view name, std::optional<std::string_view> value) {
  put(name, value, {}, VariableOrigin::kProgram, true);
}

void VariableSet::set_with_file(std::string_view name, std::optional<std::string_view> value,
                                std::string file) {
  put(name, value, std::move(file), VariableOrigin::kProgram, false);
}

void VariableSet::set_with_origin(std::string_view name, std::optional<std::string_view> value,
                                  VariableOrigin origin) {
  put(name, value, {}, origin, true);
}

void VariableSet::set_form(std::string_view name, std::optional<std::string_view> value,
                           std::string file) {
  put(name, value, std::move(file), VariableOrigin::kForm, false);
}

// The view points into the stored string, so use or copy it before the set changes.
std::optional<std::string_view> VariableSet::get(std::string_view name) const {
  const Variable* entry = find(name);
  if (entry == nullptr || !entry->value) return std::nullopt;
  return std::string_view(*entry->value);
}

std::optional<std::string_view> VariableSet::get_program(std::string_view name) const {
  const Variable* entry = find_program(name);
  if (entry == nullptr || !entry->value) return std::nullopt;
  return std::string_view(*entry->value);
}

std::string VariableSet::get_file(std::string_view name) const {
  const Variable* entry = find(name);
  return entry != nullptr ? entry->file : std::string();
}

bool VariableSet::erase_first(const std::function<bool(const Variable&)>& matches) {
  auto found = std::find_if(entries_.begin(), entries_.end(), matches);
  if (found == entries_.end()) return false;
  // The path is stored in the entry, so the file is removed before the erase.
  if (!found->file.empty()) foundation::remove_file(found->file);
  entries_.erase(found);
  return true;
}

// One call removes at most one entry; clearing every match means repeating it until it returns
// false.
bool VariableSet::remove(std::string_view pattern) {
  return erase_first([pattern](const Variable& v) { return foundation::wildcard_match(v.name, pattern); });
}

bool VariableSet::remove_exact(std::string_view name) {
  return erase_first([name](const Variable& v) { return v.name == name; });
}

int VariableSet::is_true(std::string_view name) const { return text_is_true(get(name)); }

// A form value counts as missing here and gives 0, even if its text is "yes".
int VariableSet::is_true_program(std::string_view name) const {
  return text_is_true(get_program(name));
}

}  // namespace kestrune::web
