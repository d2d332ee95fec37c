// The socket trace: one process-wide file ("debug_socket") that records every
// byte the channels send and receive, for debugging a peer's conversation.
// Records are written and flushed whole, so lines from different connections
// never interleave.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::net {

// Closes an open trace, removes `directory`/`file_name` first when asked, and
// opens it for appending. False when the file cannot be opened.
bool open_trace(std::string_view directory, std::string_view file_name, bool remove_first);
void close_trace();
bool trace_is_open();

// Writes `text` as it is (the connection and bind records).
void trace_text(std::string_view text);

// Writes `introduction`, then `bytes` with every byte below 32, 127, "<" and
// ">" as "<%03d>", then "'\r\n".
void trace_bytes(std::string_view introduction, std::string_view bytes);

// The escaped form of `bytes` used inside a record.
std::string trace_escape(std::string_view bytes);

}  // namespace kestrune::net
