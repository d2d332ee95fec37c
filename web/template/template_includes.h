// The template functions that reach outside the template: include,
// just_include and write_include read files, do runs a program. The one idea:
// every file they name is resolved against the including template's folder
// and must stay inside the template folders, and every name (and every
// command line) must come from the program or the template itself, never
// from the request.
#pragma once

namespace kestrune::web {

struct FunctionCall;

bool fn_include(FunctionCall& call);
bool fn_just_include(FunctionCall& call);
bool fn_write_include(FunctionCall& call);
bool fn_do(FunctionCall& call);

}  // namespace kestrune::web
