// The live-sampler registry: a set of guest addresses under its own mutex, read only by its gauge.
#include "gfx/nvn/api/sampler_registry.h"

#include "core/metrics.h"

#include <cstring>
#include <mutex>
#include <unordered_set>

namespace zelk::nvn {
namespace {

struct SamplerRegistry {
    std::mutex mutex;
    std::unordered_set<uint64_t> addresses;
};

SamplerRegistry& sampler_registry() {
    static SamplerRegistry r;
    return r;
}

// "nvn.samplers", registered at static initialisation and removed at exit.
struct SamplerGauge {
    SamplerGauge() {
        sampler_registry();
        register_gauge("nvn.samplers", [] { return live_samplers(); });
    }
    ~SamplerGauge() { unregister_gauge("nvn.samplers"); }
};
const SamplerGauge g_sampler_gauge;

} // namespace

bool sampler_initialize(uint64_t sampler, uint64_t builder) {
    if (!sampler || !builder) return false;
    std::memcpy(reinterpret_cast<void*>(sampler), reinterpret_cast<const void*>(builder + 8),
                kSamplerStateBytes);
    SamplerRegistry& r = sampler_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.addresses.insert(sampler);
    return true;
}

void sampler_finalize(uint64_t sampler) {
    SamplerRegistry& r = sampler_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.addresses.erase(sampler);
}

int64_t live_samplers() {
    SamplerRegistry& r = sampler_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return static_cast<int64_t>(r.addresses.size());
}

} // namespace zelk::nvn
