#pragma once
// The one logger: log_message (level, category, printf format, arguments).
// Levels: 0 error, 1 warning, 2 info, 3 debug, 4 trace. Formats and categories must be texts
// that live for the whole process (literals): the repeat limiter keys on their addresses.
#include <cstdarg>
#include <cstdint>

namespace zelk {

enum LogLevel : int { LOG_ERROR = 0, LOG_WARN = 1, LOG_INFO = 2, LOG_DEBUG = 3, LOG_TRACE = 4 };

void log_message(int level, const char* category, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void log_message_v(int level, const char* category, const char* format, va_list args);
bool log_enabled(int level);
int parse_log_level(const char* text, int current);
void open_log(const char* path, int level, int echo, int echo_all, int keep_previous);
void flush_log_now();

} // namespace zelk
