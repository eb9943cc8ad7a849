// Publication of the title profile with a release store; readers load it with acquire.
#include "core/title_profile.h"

#include <atomic>

namespace zelk {
namespace {

const TitleProfile kEmptyProfile{};
std::atomic<const TitleProfile*> g_profile{nullptr};

} // namespace

void publish_title_profile(const TitleProfile* profile) {
    const TitleProfile* expected = nullptr;
    g_profile.compare_exchange_strong(expected, profile, std::memory_order_acq_rel);
}

const TitleProfile& title_profile() {
    const TitleProfile* p = g_profile.load(std::memory_order_acquire);
    return p ? *p : kEmptyProfile;
}

bool title_profile_published() {
    return g_profile.load(std::memory_order_acquire) != nullptr;
}

uint64_t guest_tick_frequency() {
    static const uint64_t freq = title_profile().newer_model == 1 ? 31250000ull : 19200000ull;
    return freq;
}

} // namespace zelk
