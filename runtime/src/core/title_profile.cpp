// Publication of the title profile with a release store; readers load it with acquire.
#include "core/title_profile.h"

#include <atomic>
#include <mutex>

namespace zelk {
namespace {

const TitleProfile kEmptyProfile{};
std::atomic<const TitleProfile*> g_profile{nullptr};

} // namespace

void load_title_profile() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (g_profile.load(std::memory_order_acquire)) return;
        static TitleProfile copy;
        copy_title_profile(&copy);
        const TitleProfile* expected = nullptr;
        g_profile.compare_exchange_strong(expected, &copy, std::memory_order_acq_rel);
    });
}

void publish_title_profile(const TitleProfile* profile) {
    const TitleProfile* expected = nullptr;
    g_profile.compare_exchange_strong(expected, profile, std::memory_order_acq_rel);
}

const TitleProfile& title_profile() {
    const TitleProfile* p = g_profile.load(std::memory_order_acquire);
    return p ? *p : kEmptyProfile;
}

bool title_profile_published() { return g_profile.load(std::memory_order_acquire) != nullptr; }

} // namespace zelk
