// Processor facts the same on every system.
#include "platform/processor.h"

#include "platform/processor_os.h"

#include <atomic>

namespace zelk::platform {

namespace {
std::atomic<int> g_wine_answer{-1};
} // namespace

void set_wine_answer(int answer) {
    g_wine_answer.store(answer < 0 ? -1 : answer != 0, std::memory_order_relaxed);
}

bool running_under_wine() {
    const int fixed = g_wine_answer.load(std::memory_order_relaxed);
    if (fixed >= 0) return fixed == 1;
    return processor_os::wine_version_exported();
}

} // namespace zelk::platform
