// The built-in template functions as one table: name, argument count, kind
// and handler. The one idea: the parser needs only a row's argument count and
// kind, the engine only its handler; names are found through 37 buckets keyed
// by the first letter (a-z, 0-9, anything else), each in table order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::web {

struct FunctionCall;

enum class FunctionKind : std::uint8_t {
  kOutput,     // runs when the text around it is shown
  kCondition,  // opens a condition level
  kElse,
  kEndif,
  kCollect,    // do and build: "(...)" right after the name, expanded when run
};

// Returns the truth of a condition; other kinds return true.
using FunctionHandler = bool (*)(FunctionCall& call);

struct FunctionRow {
  std::string_view name;
  int arguments;
  FunctionKind kind;
  FunctionHandler handler;
};

// Row index of the function of that name (letter case ignored), or -1.
int find_function(std::string_view name);
const FunctionRow& function_row(int row);
std::size_t function_count();

}  // namespace kestrune::web
