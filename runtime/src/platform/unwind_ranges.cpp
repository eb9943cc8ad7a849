// The code range table the same on every system: built once, sorted, and published for the
// fault handlers' lock-free reads. What the image lists is read in unwind_ranges_<system>.cpp.
#include "platform/unwind_ranges.h"

#include "platform/unwind_ranges_os.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace zelk::platform {
namespace {

std::atomic<const CodeRange*> g_ranges{nullptr};
std::atomic<size_t> g_count{0};
std::atomic<uint64_t> g_text_begin{0}, g_text_end{0};

} // namespace

bool load_executable_code_ranges() {
    static std::once_flag once;
    std::call_once(once, [] {
        static unwind_ranges_os::ExecutableCode code; // lives as long as the readers
        unwind_ranges_os::read_executable_code(&code);
        std::sort(code.ranges.begin(), code.ranges.end(),
                  [](const CodeRange& a, const CodeRange& b) { return a.begin < b.begin; });
        g_text_begin.store(code.text_begin, std::memory_order_relaxed);
        g_text_end.store(code.text_end, std::memory_order_relaxed);
        g_count.store(code.ranges.size(), std::memory_order_relaxed);
        g_ranges.store(code.ranges.empty() ? nullptr : code.ranges.data(), std::memory_order_release);
    });
    return g_ranges.load(std::memory_order_acquire) != nullptr;
}

const CodeRange* executable_code_ranges(size_t* count) {
    const CodeRange* r = g_ranges.load(std::memory_order_acquire);
    if (count) *count = r ? g_count.load(std::memory_order_relaxed) : 0;
    return r;
}

void executable_code_bounds(uint64_t* begin, uint64_t* end) {
    if (begin) *begin = g_text_begin.load(std::memory_order_relaxed);
    if (end) *end = g_text_end.load(std::memory_order_relaxed);
}

} // namespace zelk::platform
