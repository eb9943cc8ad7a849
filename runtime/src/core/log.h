#pragma once
// The one logger: log_message (level, category, printf format, arguments).
// Levels: 0 error, 1 warning, 2 info, 3 debug, 4 trace. Formats and categories must be texts
// that live for the whole process (literals): the repeat limiter keys on their addresses.
//
// Line layout: "[%10.6f %c t%lu %s] " (seconds since the log was opened, level letter, host
// thread id, thread name or "-"), the category, ": ", the message. Line breaks inside a
// message become spaces; messages over 2000 bytes are cut on a UTF-8 boundary and get "...".
// On disk a line ends as the platform's text files do: LF on Linux, CRLF on Windows.
#include "core/printf_format.h"
#include <array>
#include <cstdarg>
#include <cstdint>
#include <string>

namespace zelk {

enum LogLevel : int { LOG_ERROR = 0, LOG_WARN = 1, LOG_INFO = 2, LOG_DEBUG = 3, LOG_TRACE = 4 };

void log_message(int level, const char* category, const char* format, ...) QORN_PRINTF_FORMAT(3, 4);
void log_message_v(int level, const char* category, const char* format, va_list args);
// A text made beforehand, as one line. The repeat limiter counts it under `kind`, a literal that
// names this kind of line (its summary quotes it), not under a shared "%s": lines of unrelated
// kinds never share one limit.
void log_text(int level, const char* category, const char* kind, const char* text);
// One record of several lines: `first`, then every line of `rest` (split at line feeds; a last
// empty line is left out), each written with the line prefix and the category and cut at 2000
// bytes on its own. The repeat limiter counts the record once, under `kind`.
void log_lines(int level, const char* category, const char* kind, const char* first, const std::string& rest);
bool log_enabled(int level);
// The highest level written, changed at once (the menus' Log level row).
void set_log_level(int level);
int log_level();
int parse_log_level(const char* text, int current);
void open_log(const char* path, int level, int echo, int echo_all, int keep_previous);
void flush_log_now();
// Seconds since the log was opened (the clock of the line prefix); 0 while none is open.
double log_seconds();

// What open_log_file applies; log_options builds it from the arguments, the ZELK_LOG*
// variables and the [log] settings.
struct LogOptions {
    std::string path;          // empty: no file
    uint32_t level = 2;        // highest level written
    uint8_t echo = 1;          // 1: echo errors and warnings to standard error
    uint8_t echo_all = 0;      // 1 (with echo): echo every level
    uint8_t keep_previous = 1; // 1: rename an existing file to "<path>.prev" first
    int32_t async = 1;         // 1: levels 1..4 go through the writer thread
    int32_t repeat_limit = 30; // lines of one format per 10 s window; <= 0: no limit
};

LogOptions log_options(const char* path, int level, int echo, int echo_all, int keep_previous);
void open_log_file(const LogOptions& options, bool only_if_unopened);

// Lines per level (error..trace) that passed the filter and the repeat limiter since the
// last open.
std::array<uint64_t, 5> log_line_counts();
// The path of the open log file; empty when none is open.
std::string log_file_path();

// Replaces the tick source of the line time stamps and the repeat limiter (ticks and ticks
// per second); null restores the host performance counter. For tests and replays: set it
// before opening the log, which takes the frequency and the time origin from it.
using LogTickFn = uint64_t (*)();
void set_log_tick_source(LogTickFn ticks, uint64_t ticks_per_second);

} // namespace zelk
