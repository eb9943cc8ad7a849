#pragma once
// Builds the crash report text into a caller's fixed buffer with async-signal-safe calls only:
// no allocation, no locks that a crashed thread could hold (hint slots are read with a try-lock).
#include <cstddef>
#include <cstdint>

#include "platform/crash_signals.h"

namespace zelk {

// Appends text to a fixed buffer, never past its end (the end is cut, the buffer stays
// NUL-terminated).
class ReportText {
  public:
    ReportText(char* buffer, size_t capacity) : buf_(buffer), cap_(capacity) { buf_[0] = 0; }
    ReportText& put(const char* text, size_t max = ~size_t(0));
    ReportText& hex(uint64_t value);                                       // %llx
    ReportText& hex_fixed(uint64_t value, int digits, bool upper = false); // %0Nllx / %0NlX
    ReportText& dec(uint64_t value);
    // printf's "%.Nf" for N of 0 to 3 (ties to even on the exact value), without printf.
    ReportText& fixed(double value, int digits);
    ReportText& nl() { return put("\n"); }
    const char* data() const { return buf_; }
    size_t size() const { return len_; }

  private:
    char* buf_;
    size_t cap_;
    size_t len_ = 0;
};

// The report body (no likely-cause lines) for the event on the calling thread.
void build_crash_report(const platform::CrashEvent& event, const char* fail_fast_message, ReportText& out);

// The GPU failure summary, handed in by the graphics layer; it must be async-signal-safe and
// write nothing when no GPU failure was recorded.
using CrashSection = void (*)(ReportText& out);
void set_crash_gpu_section(CrashSection section);

// What the calling thread is doing, named in its crash report ("work: ..."): a driver that
// crashes while building a pipeline is then traced to the shader files it was given. Copied into
// the thread's own buffer (cut at 255 bytes); null or empty clears it.
void set_crash_work(const char* text);

// The likely-cause lines, memory hint first; empty without hints.
void append_likely_causes(ReportText& out);
void set_general_hint(const char* text);

} // namespace zelk
