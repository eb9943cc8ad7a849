#pragma once
// Who the calling host thread is: its system thread id and its runtime name. The runtime name
// lives in a per-thread buffer (up to 63 bytes) that log lines and reports read; the name the
// OS shows (for example /proc/self/task/*/comm) is limited to 15 bytes and gets a cut copy.
#include <cstddef>
#include <cstdint>

namespace zelk::platform {

inline constexpr size_t kThreadNameMax = 63;   // bytes kept in the runtime name
inline constexpr size_t kOsThreadNameMax = 15; // bytes the OS keeps

// The system-wide id of the calling thread (gettid here, GetCurrentThreadId on Windows).
uint64_t current_thread_id();

// Copies at most 63 bytes of the name (the empty text for null) into the calling thread's
// name buffer and gives the OS its first 15 bytes. Cuts never split a UTF-8 character.
void set_current_thread_name(const char* name);

// The calling thread's runtime name; the empty text when it has none. Valid until the thread
// renames itself or ends.
const char* current_thread_name();

// Gives the OS a name for the calling thread only (cut to 15 bytes), leaving the runtime name.
void set_os_thread_name(const char* name);

// The byte count of the longest prefix of text[0, len) that ends on a UTF-8 character
// boundary and is at most max bytes.
size_t utf8_cut(const char* text, size_t len, size_t max);

} // namespace zelk::platform
