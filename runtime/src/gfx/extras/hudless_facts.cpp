/*
 * Holds a single mutex-guarded copy of the facts; whole-struct copies in and out keep readers from
 * seeing a half-written set.
 */
#include "gfx/extras/hudless_facts.h"

#include <mutex>

namespace zelk::extras {
namespace {
std::mutex g_mutex;
HudlessFacts g_facts;
} // namespace

void publish_hudless_facts(const HudlessFacts& facts) {
    std::lock_guard lock(g_mutex);
    g_facts = facts;
}

HudlessFacts hudless_facts() {
    std::lock_guard lock(g_mutex);
    return g_facts;
}

} // namespace zelk::extras
