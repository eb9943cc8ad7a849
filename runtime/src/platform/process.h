#pragma once
// The process and its files: environment, exit, folders, the executable's path and the few
// file operations whose behaviour differs between systems (replacing renames, text mode).
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace zelk::platform {

// The value of an environment variable; empty optional when it is not set (a variable set to
// the empty text gives an empty string).
std::optional<std::string> get_env(const char* name);
bool has_env(const char* name);
// Sets (overwriting) or removes a variable of this process; false on failure.
bool set_env(const char* name, const char* value);
bool unset_env(const char* name);
// Counts the changes made through set_env and unset_env (readers that cache what they read
// from the environment compare it).
inline std::atomic<uint64_t> environment_changes{0};
inline uint64_t environment_generation() {
    return environment_changes.load(std::memory_order_acquire);
}

// Ends the process at once with the code: no static destructors, no atexit handlers, no
// stdio flush (callers flush the log first). For last-moment paths (fatal errors, crashes).
[[noreturn]] void exit_process_now(int code);
// Ends the process through the normal exit path (atexit handlers and static destructors run).
[[noreturn]] void exit_process(int code);

int process_id();

// The current working folder (empty on failure) and changing it.
std::string current_directory();
bool set_current_directory(const std::string& path);
// The absolute path of the running executable (empty when unknown).
std::string executable_path();
// The lowest address of the running executable's image (0 when unknown).
uint64_t executable_image_base();

// A path from a setting, the environment or a file in this system's form: both '\\' and '/'
// separate folders in such values; here '\\' becomes '/'.
std::string native_path(const std::string& path);

// Renames a file, replacing an existing target (the standard rename does not replace on
// Windows). false on failure.
bool rename_file(const std::string& from, const std::string& to);
// Renames a file to a name that must be free, in one step no other process can come between:
// Taken (nothing moved) when an entry of that name exists, Failed on any other error.
enum class NewNameResult { Moved, Taken, Failed };
NewNameResult rename_to_new_name(const std::string& from, const std::string& to);
// Removes a file; false on failure (including when it does not exist).
bool remove_file(const std::string& path);
bool file_exists(const std::string& path);
// Opens a text file with an fopen mode ("w", "a", "r"). Lines written with '\n' end as the
// platform's text files do: LF here, CRLF on Windows (the C runtime's text mode).
std::FILE* open_text_file(const std::string& path, const char* mode);
// fopen for a path object: the system's own path characters (UTF-16 on Windows), so no name
// is squeezed through a narrow code page.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);
// Creates a file for binary writing that must not exist yet: any entry of that name, a link
// included, fails the open, and a link is never followed (for temporaries beside files a
// player or another program may plant links next to). Null on failure.
std::FILE* create_new_file(const std::filesystem::path& path);
// Cuts or extends (with zeros) a file to `length` bytes; lengths past 2 GiB work everywhere (the
// Windows C++ library's resize_file refuses them).
bool set_file_length(const std::filesystem::path& path, uint64_t length);
// Creates or truncates a text file that every write appends to (O_APPEND here), so a forked
// child or a second writer sharing it can never write over lines already there.
std::FILE* create_append_text_file(const std::string& path);
// Writes the bytes at the end of the file in one system call where the system allows it, so
// whole lines written by two processes sharing the file never mix; bypasses (after flushing)
// the stream's buffer and retries short writes. false on an error.
bool append_file_bytes(std::FILE* file, const char* data, size_t size);
// The line ending a text file written through open_text_file carries on disk.
const char* text_line_ending();
// Handlers run around fork() (a no-op on systems without fork): prepare in the parent before
// it, parent and child in each process after it. Any argument may be null.
void on_fork(void (*prepare)(), void (*parent)(), void (*child)());

// Writes bytes to standard error, unbuffered, retrying short writes; errors are ignored.
void write_stderr(const char* data, size_t size);

} // namespace zelk::platform
