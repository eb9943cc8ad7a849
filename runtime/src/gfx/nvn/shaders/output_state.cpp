/*
 * Passes the output's kind and peak ratio between threads as separate atomics under a sequence
 * counter, and builds HDR tone-map variants from them. publish_output_state makes the counter odd,
 * stores both values and makes it even again; get_output_state retries until it reads the same
 * even count before and after the values. hdr_variant_of works from one such snapshot per call.
 */
#include "gfx/nvn/shaders/output_state.h"

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "core/log.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/spirv/tonemap.h"

namespace zelk::nvn {

namespace {
std::atomic<uint32_t> g_sequence{0};
std::atomic<uint8_t> g_kind{0};
std::atomic<float> g_peak{1.0f};
} // namespace

void publish_output_state(const OutputState& state) {
    static std::mutex writers;
    std::lock_guard<std::mutex> g(writers);
    g_sequence.fetch_add(1, std::memory_order_acq_rel);
    g_kind.store(state.kind, std::memory_order_relaxed);
    g_peak.store(state.peak_ratio, std::memory_order_relaxed);
    g_sequence.fetch_add(1, std::memory_order_acq_rel);
}

OutputState get_output_state() {
    for (;;) {
        uint32_t before = g_sequence.load(std::memory_order_acquire);
        // An odd count means a publish is under way: 0 becomes 1 while the values change, then 2.
        if (before & 1) continue;
        OutputState s{g_kind.load(std::memory_order_relaxed), g_peak.load(std::memory_order_relaxed)};
        if (g_sequence.load(std::memory_order_acquire) == before) return s;
    }
}

bool hdr_variant_of(const std::vector<uint32_t>& words, const ShaderInfo& shader,
                    std::vector<uint32_t>& out) {
    OutputState s = get_output_state();
    if (s.kind != kOutputHdr10) return false;
    const char* how = nullptr;
    // The curve search is limited to modules of 64 KiB (16384 words); larger ones go straight to
    // the second rewrite.
    if (words.size() * 4 <= 0x10000 && gfx::spirv::find_tonemap(words, out))
        how = "curve";
    else if (gfx::spirv::make_hdr_tonemap(words, s.peak_ratio, out))
        how = "LUT highlights extended";
    if (!how) return false;
    static std::mutex lock;
    static std::set<std::string> told;
    bool first;
    {
        std::lock_guard<std::mutex> g(lock);
        first = told.insert(shader.key).second;
    }
    if (first)
        log_message(LOG_INFO, "hdr", "tone-map shader %s: HDR variant made (%s, peak ratio %.2f)",
                    shader.key.c_str(), how, double(s.peak_ratio));
    return true;
}

} // namespace zelk::nvn
