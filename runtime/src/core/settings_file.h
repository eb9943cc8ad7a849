#pragma once
// Writing settings back into the INI file without disturbing what the player wrote there, and
// the reports on the configuration: the dump of what the run read and the settings-file check.
#include <cstddef>
#include <string>
#include <vector>

namespace zelk {

// The optional one-line failure text: moved into the destination when one is given.
void set_error(std::string* destination, std::string message);

// Writes [section] key = value into the INI file in use (through "<path>.tmp" and a rename),
// then sets it in memory. Calls are serialised, so concurrent saves never lose a change.
// False with a message when there is no file, the file cannot be written or replaced, or the
// value (or key) cannot be written in a form that reads back the same.
bool save_setting(const char* section, const char* key, const std::string& value,
                  std::string* error = nullptr);

// The INI document editor: applies the patch (an INI text) to the old document, key by key,
// keeping comments, blank lines, line endings and the player's spelling of keys; sections named
// in `replaced` (lower case) are replaced whole by the patch's lines for them.
std::string merge_ini_text(const std::string& old_text, const std::string& patch,
                           const std::vector<std::string>& replaced = {});

// Replaces a file's contents through "<path>.tmp" and a rename: the file is either the old one or
// the new one, and a failure leaves no ".tmp" behind (unless it could not be created at all).
bool replace_file_text(const std::string& path, const std::string& text, std::string* error);

// The whole text of a settings file. A file that is not there reads as the empty text (missing
// set); one that is there but cannot be read is false with the reason in `why`.
bool read_settings_text(const std::string& path, std::string* text, bool* missing, std::string* why);

// Logs every setting the run has read: "[section] key = value (source)" under "config".
void dump_settings();

// Logs every line of the INI file in use that the reader ignores or takes in an unexpected way
// (no "=", an empty key, a header without "]", a quote without its closing quote), and a file
// that exists but cannot be read. Meant to run once the log is open; returns the count.
size_t report_ini_problems();

// Reports every INI line the run neither read nor knows, after `seconds` of play; returns how
// many lines were reported.
size_t check_settings_file(double seconds);
// The name the diagnostics call it by (the hitch log, once 20 s of frames were summarised).
inline size_t check_unread_settings(double seconds) {
    return check_settings_file(seconds);
}

} // namespace zelk
