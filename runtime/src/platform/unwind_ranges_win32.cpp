// The program's code ranges on Windows: the exception directory (.pdata) of the executable
// image lists every function that has unwind data, begin and end, as image offsets.
#include "platform/unwind_ranges.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <windows.h>

namespace zelk::platform {
namespace {

std::atomic<const CodeRange*> g_ranges{nullptr};
std::atomic<size_t> g_count{0};
std::atomic<uint64_t> g_text_begin{0}, g_text_end{0};

} // namespace

bool load_executable_code_ranges() {
    static std::once_flag once;
    std::call_once(once, [] {
        static std::vector<CodeRange> ranges;
        const auto base = reinterpret_cast<uint64_t>(GetModuleHandleW(nullptr));
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
        const auto* nt =
            reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + static_cast<uint64_t>(dos->e_lfanew));
        const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXCEPTION];
        const auto* fns = reinterpret_cast<const RUNTIME_FUNCTION*>(base + dir.VirtualAddress);
        const size_t n = dir.VirtualAddress ? dir.Size / sizeof(RUNTIME_FUNCTION) : 0;
        for (size_t i = 0; i < n; ++i)
            ranges.push_back({base + fns[i].BeginAddress, base + fns[i].EndAddress});
        std::sort(ranges.begin(), ranges.end(),
                  [](const CodeRange& a, const CodeRange& b) { return a.begin < b.begin; });
        const IMAGE_SECTION_HEADER* sec = IMAGE_FIRST_SECTION(nt);
        for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i)
            if (sec[i].Characteristics & IMAGE_SCN_CNT_CODE) {
                g_text_begin.store(base + sec[i].VirtualAddress, std::memory_order_relaxed);
                g_text_end.store(base + sec[i].VirtualAddress + sec[i].Misc.VirtualSize,
                                 std::memory_order_relaxed);
                break;
            }
        g_count.store(ranges.size(), std::memory_order_relaxed);
        g_ranges.store(ranges.empty() ? nullptr : ranges.data(), std::memory_order_release);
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
