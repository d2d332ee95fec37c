// Temporary: with no current log every write is dropped, as the log does
// before start-up makes one current. The LogFile itself replaces this file.
#include "foundation/log.h"

namespace kestrune::foundation {

void log_error(const char*, ...) {}
void log_info(const char*, ...) {}
void log_debug(const char*, ...) {}
void log_edebug(const char*, ...) {}
void log_write(int, const char*, ...) {}

}  // namespace kestrune::foundation
