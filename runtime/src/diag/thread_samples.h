#pragma once
// Every other registered thread caught where it is, for the freeze, device-loss and crash
// reports: its CPU times, its host stack and its guest registers, read while it is stopped.
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::diag {

inline constexpr size_t kThreadSampleFrames = 48;

struct ThreadSample {
    std::string name;
    uint32_t tid = 0;
    uint64_t guest_tid = 0;
    void* guest_context = nullptr;
    uint8_t state = 0; // 0 not stopped, 1 stopped without its registers, 2 sampled
    bool has_guest_registers = false;
    uint64_t guest_lr = 0, guest_sp = 0, guest_fp = 0;
    uint64_t cpu_user_ms = 0, cpu_kernel_ms = 0;
    uint64_t host_frame_count = 0;
    uint64_t frames[kThreadSampleFrames] = {};
};

// One thread stopped at a time, each only while its registers, stack and three guest registers
// are read; the calling thread is left out.
std::vector<ThreadSample> sample_threads();
std::string describe_threads(const std::vector<ThreadSample>& samples);
// The listing of every other thread, then the files opened last.
void describe_recent_files(std::string& text);

// The file layer hands over its recent-file ring (oldest first) when it notes its first file.
using RecentFilesSource = std::vector<std::string> (*)();
void set_recent_files_source(RecentFilesSource source);
// The same ring walked without allocating or waiting, for the crash report: false when the ring
// is busy (its lock taken).
using RecentFileEach = void (*)(const char* entry, void* user);
using RecentFilesVisitor = bool (*)(RecentFileEach each, void* user);
void set_recent_files_visitor(RecentFilesVisitor visitor);
RecentFilesVisitor recent_files_visitor();

} // namespace zelk::diag
