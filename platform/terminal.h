// Yes/no questions of the command line (empty database, fast import): one
// key read unbuffered from the terminal, or a line from standard input when
// standard input is no terminal (scripts, pipes, service start).
#pragma once

namespace kestrune::platform {

// The first character the user typed, or -1 at end of input. With a
// terminal the key is read without waiting for Enter and without echo of
// the line editor; otherwise the first character of the next line is
// returned and the rest of that line consumed.
int read_key();

// Asks until the answer begins with y or n (any case). An empty answer
// takes the default, end of input answers no, and "q" prints
// "Aborting Installation.." and ends the process with status 1.
bool ask_yes_no(const char* question, bool default_yes = false);

}  // namespace kestrune::platform
