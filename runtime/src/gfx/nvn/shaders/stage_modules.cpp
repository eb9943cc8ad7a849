/*
 * Chooses the Vulkan shader module for each stage of a draw, patching the SPIR-V where the draw's
 * state or the neighbouring stage calls for it. stage_modules is the entry point and sends each
 * stage to its plain module or to a variant maker, which caches its result by ShaderInfo pointer.
 * The module caches are guarded by module_lock(), the predicted input locations by a mutex of
 * their own. add_predicted_int_attributes changes the key's attributes, so it has an effect on the
 * modules only when it runs before stage_modules. release_shader_modules empties the module caches
 * and destroys what they held.
 */
#include "gfx/nvn/shaders/stage_modules.h"

#include <atomic>
#include <map>
#include <unordered_map>

#include "core/log.h"
#include "gfx/nvn/shaders/fragment_variants.h"
#include "gfx/nvn/shaders/int_formats.h"
#include "gfx/nvn/shaders/output_state.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/shaders/shader_modules.h"
#include "gfx/spirv/predicted_inputs.h"
#include "gfx/spirv/xfb_outputs.h"

namespace zelk::nvn {

using gfx::spirv::IntAttribute;
using gfx::spirv::MissingVarying;

namespace {
using VariantKey = std::pair<const ShaderInfo*, std::vector<uint32_t>>;
// One stage can have several entries, one for each set of patches. A null module is a remembered
// failure.
std::map<VariantKey, VkShaderModule> g_variants;
// Holds the plain module where no HDR variant could be made, so a handle here is not necessarily
// owned by this map alone.
std::unordered_map<const ShaderInfo*, VkShaderModule> g_hdr;
std::unordered_map<const ShaderInfo*, XfbEntry> g_xfb;
std::mutex g_predicted_lock;
// Holds locations and no Vulkan objects, so it survives release_shader_modules.
std::unordered_map<const ShaderInfo*, std::vector<uint32_t>> g_predicted;
std::atomic<uint8_t> g_last_int_attr_signed{0};

const char* name_of(const ShaderInfo* s) {
    return s->key.c_str();
}
} // namespace

bool sint_format_tag(uint32_t format) {
    static constexpr uint32_t kSint[] = {14, 21, 28, 42, 69, 75, 82, 89, 96, 99, 102, 105, 108};
    for (uint32_t f : kSint)
        if (f == format) return true;
    return false;
}

// Finds the attributes that supply integers to an input the shader declares as float. An input
// covers array_count locations, at least one: an input at location 3 with a count of 2 matches
// attributes at 3 and 4. Capturing draws get an empty list, so their vertex shader is not retyped.
std::vector<IntAttribute> integer_attributes(const GraphicsKey& key) {
    std::vector<IntAttribute> out;
    if (key.xfb || !key.vs || key.attr_count == 0) return out;
    uint32_t n = std::min<uint32_t>(key.attr_count, 16);
    for (uint32_t i = 0; i < n; ++i) {
        const VertexAttribute& a = key.attrs[i];
        if (!is_int_format(a.format)) continue;
        for (const auto& in : key.vs->reflection.inputs) {
            uint32_t span = std::max<uint32_t>(in.array_count, 1);
            if (in.scalar == gfx::spirv::SCALAR_FLOAT && a.location >= in.location &&
                a.location < in.location + span) {
                out.push_back({a.location, uint8_t(sint_format_tag(a.format))});
                // One match is enough; going on could list the same attribute twice.
                break;
            }
        }
    }
    return out;
}

// The HDR variant is used for HDR10 output and shaders of up to 65536 words; other cases get the
// plain module.
VkShaderModule fragment_module(const ShaderInfo* fragment) {
    if (!fragment) return VK_NULL_HANDLE;
    if (get_output_state().kind != kOutputHdr10 || fragment->words.size() > 65536)
        return module_for(fragment);
    std::lock_guard<std::recursive_mutex> g(module_lock());
    auto it = g_hdr.find(fragment);
    if (it != g_hdr.end()) return it->second;
    std::vector<uint32_t> words;
    VkShaderModule m = hdr_variant_of(fragment->words, *fragment, words)
                           ? make_shader_module(words, name_of(fragment))
                           : module_for(fragment);
    // The fallback is cached as well, so a shader that cannot be patched is tried once until the
    // caches are released.
    g_hdr.emplace(fragment, m);
    return m;
}

// Lists the locations the next stage reads and this one does not write. With outputs at 0 and a
// two-element array at 1, locations 0 to 2 are marked; a three-element input at 2 then reports 3
// and 4. Locations above 63 are ignored on both sides, as the table ends there.
std::vector<MissingVarying> missing_varyings(const ShaderInfo& stage, const ShaderInfo& next) {
    bool marked[64] = {};
    for (const auto& o : stage.reflection.outputs) {
        uint32_t span = o.array_count >= 2 ? o.array_count : 1;
        for (uint32_t l = o.location; l < o.location + span && l < 64; ++l)
            marked[l] = true;
    }
    std::vector<MissingVarying> missing;
    for (const auto& in : next.reflection.inputs) {
        uint32_t span = std::max<uint32_t>(in.array_count, 1);
        for (uint32_t l = in.location; l < in.location + span; ++l) {
            if (l > 63 || marked[l]) continue;
            // Marking a reported location keeps a second input that overlaps it from listing it
            // again.
            marked[l] = true;
            uint8_t kind = in.scalar == gfx::spirv::SCALAR_SINT   ? 1
                           : in.scalar == gfx::spirv::SCALAR_UINT ? 2
                                                                  : 0;
            missing.push_back({l, kind});
        }
    }
    return missing;
}

// Turns the patches into numbers that can be compared as a cache key. A missing unsigned varying
// at location 5 becomes 5 * 4 + 2 = 22; a signed attribute at location 3 becomes 3 * 2 + 1 = 7
// with the top bit set, 0x80000007. The top bit keeps the two kinds of entry apart.
std::vector<uint32_t> variant_key_words(const std::vector<MissingVarying>& missing,
                                        const std::vector<IntAttribute>& attributes) {
    std::vector<uint32_t> words;
    for (const auto& m : missing)
        words.push_back(m.location * 4 + m.kind);
    for (const auto& a : attributes)
        words.push_back((a.location * 2 + a.is_signed) | 0x80000000u);
    return words;
}

// Applies the integer retyping first and adds the missing outputs to its result, so one module can
// carry both patches. With nothing to patch the plain module is returned and no entry is made. A
// null `next` means there are no outputs to compare.
VkShaderModule varyings_variant(const ShaderInfo* stage, const ShaderInfo* next,
                                const std::vector<IntAttribute>& attributes) {
    if (!stage) return VK_NULL_HANDLE;
    std::vector<MissingVarying> missing;
    if (next) missing = missing_varyings(*stage, *next);
    if (missing.empty() && attributes.empty()) return module_for(stage);
    VariantKey key{stage, variant_key_words(missing, attributes)};
    std::lock_guard<std::recursive_mutex> g(module_lock());
    auto it = g_variants.find(key);
    if (it != g_variants.end()) return it->second;
    std::vector<uint32_t> words = stage->words;
    VkShaderModule module = VK_NULL_HANDLE;
    bool done = false;
    if (!attributes.empty()) {
        gfx::spirv::Words out;
        if (!gfx::spirv::retype_int_inputs(words, attributes, out)) {
            log_message(LOG_ERROR, "nvn",
                        "%s: the integer vertex attributes could not be patched in; draws with this shader "
                        "are skipped",
                        name_of(stage));
            // The failure is stored so that later draws with this key return null at once, without
            // another attempt or another log line.
            g_variants.emplace(std::move(key), VK_NULL_HANDLE);
            return VK_NULL_HANDLE;
        }
        words = std::move(out);
        if (missing.empty()) {
            module = make_shader_module(words, name_of(stage));
            done = true;
        }
    }
    if (!done) {
        gfx::spirv::Words out;
        const char* suffix = "";
        bool ok = false;
        // A geometry stage first tries to take the missing values from its input vertices; when
        // that fails it gets added outputs like the other stages.
        if (stage->stage == gfx::spirv::STAGE_GEOMETRY && copy_outputs_from_inputs(words, missing, out)) {
            ok = true;
            suffix = " (copied from the input vertices)";
        } else {
            ok = gfx::spirv::add_missing_outputs(words, missing, out);
        }
        if (!ok) {
            log_message(
                LOG_WARN, "nvn",
                "%s: the %zu varyings the next stage reads could not be added; the unpatched module is used",
                name_of(stage), missing.size());
            module = module_for(stage);
        } else {
            module = make_shader_module(out, name_of(stage));
            log_message(LOG_DEBUG, "nvn", "%s: %zu outputs added for the next stage%s", name_of(stage),
                        missing.size(), suffix);
        }
    }
    // Stores the unpatched fallback too, which keeps the warning to once per key while the entry
    // lives.
    g_variants.emplace(std::move(key), module);
    return module;
}

// The slots of `out` are 0 vertex, 1 fragment, 2 geometry, 3 tessellation control and 4
// tessellation evaluation; an unused one stays null. False means a stage in use has no module and
// the draw cannot be made; slots filled before that keep their values.
bool stage_modules(const GraphicsKey& key, VkShaderModule out[5]) {
    for (int i = 0; i < 5; ++i)
        out[i] = VK_NULL_HANDLE;
    // The last stage before the fragment shader is the one whose outputs must cover the fragment
    // inputs.
    const ShaderInfo* last = key.gs ? key.gs : key.tes ? key.tes : key.vs;
    std::vector<IntAttribute> ints = integer_attributes(key);
    const ShaderInfo* stages[3] = {key.vs, key.fs, key.gs};
    for (int slot = 0; slot < 3; ++slot) {
        const ShaderInfo* s = stages[slot];
        if (!s) continue;
        VkShaderModule m;
        // A capturing draw still rasterizes: its vertex shader is the capture variant and its
        // fragment shader the usual one (no geometry stage: capture happens in the vertex stage).
        if (key.xfb && slot == 0) {
            m = xfb_variant(s).module;
        } else if (key.xfb && slot == 2) {
            continue;
        } else if (s == last && slot != 1 && key.fs) {
            // Integer attributes reach the vertex shader alone, so a geometry stage gets an empty
            // list here.
            m = varyings_variant(s, key.fs, slot == 0 ? ints : std::vector<IntAttribute>{});
        } else if (slot == 1) {
            // The first condition that holds wins, so the HDR path in fragment_module is reached
            // only when the draw writes color and uses neither dual source blending nor an alpha
            // function.
            m = key.no_color_out  ? no_output_module(s)
                : key.dual_source ? dual_source_module(s)
                : key.alpha_func  ? alpha_test_module(s, key.alpha_func)
                                  : fragment_module(s);
        } else if (slot == 0) {
            // Reached when another stage follows the vertex shader or there is no fragment shader;
            // outputs are then not compared, but integer inputs are still retyped.
            m = ints.empty() ? module_for(s) : varyings_variant(s, nullptr, ints);
        } else {
            m = module_for(s);
        }
        if (!m) return false;
        out[slot] = m;
    }
    // A capturing draw leaves both tessellation slots null.
    if (key.xfb) return true;
    if (key.tcs) {
        out[3] = module_for(key.tcs);
        if (!out[3]) return false;
    }
    if (key.tes) {
        out[4] = key.tes == last && key.fs ? varyings_variant(key.tes, key.fs, {}) : module_for(key.tes);
        if (!out[4]) return false;
    }
    return true;
}

void note_int_attr_signed(uint8_t is_signed) {
    g_last_int_attr_signed.store(is_signed);
}

// Adds an integer attribute to the key for each input predicted from the vertex shader's code. The
// prediction runs once per shader, and its result is copied out so that the lock is not held while
// the key is changed.
void add_predicted_int_attributes(GraphicsKey& key) {
    if (!key.vs) return;
    std::vector<uint32_t> locations;
    {
        std::lock_guard<std::mutex> g(g_predicted_lock);
        auto it = g_predicted.find(key.vs);
        if (it == g_predicted.end()) {
            std::vector<uint32_t> found;
            for (const auto& p : gfx::spirv::predict_int_inputs(key.vs->words))
                found.push_back(p.location);
            it = g_predicted.emplace(key.vs, std::move(found)).first;
        }
        locations = it->second;
    }
    // 99 is in the list of sint_format_tag and 98 is not, so the signedness noted last decides how
    // the predicted inputs are retyped.
    uint32_t format = g_last_int_attr_signed.load() ? 99 : 98;
    for (uint32_t l : locations) {
        // Stops at 16 attributes, the number integer_attributes looks at: a key with 14 takes two
        // of three predicted locations.
        if (key.attr_count > 15) break;
        key.attrs[key.attr_count++] = {uint8_t(l), 0, 0, format};
    }
}

// The reference stays valid while other shaders are added, since an unordered_map does not move
// its elements, but release_shader_modules ends its life. A failed patch is cached as a default
// entry and not tried again.
const XfbEntry& xfb_variant(const ShaderInfo* vertex) {
    static const XfbEntry none;
    if (!vertex) return none;
    std::lock_guard<std::recursive_mutex> g(module_lock());
    auto it = g_xfb.find(vertex);
    if (it != g_xfb.end()) return it->second;
    gfx::spirv::Words out;
    std::vector<gfx::spirv::XfbSlot> slots;
    uint32_t bytes = 0;
    XfbEntry entry;
    if (gfx::spirv::add_xfb_outputs(vertex->words, out, &slots, &bytes)) {
        entry.module = make_shader_module(out, name_of(vertex));
        entry.bytes_per_vertex = bytes;
        std::string text;
        // A slot at location 1 with 3 components at offset 16 is logged as "loc1x3@16".
        for (const auto& s : slots)
            text += " loc" + std::to_string(s.location) + "x" + std::to_string(s.components) + "@" +
                    std::to_string(s.offset);
        log_message(LOG_INFO, "nvn", "%s: transform feedback variant, %u bytes per vertex:%s",
                    name_of(vertex), bytes, text.c_str());
    } else {
        log_message(LOG_WARN, "nvn", "%s: no transform feedback variant could be made (no Location outputs?)",
                    name_of(vertex));
    }
    return g_xfb.emplace(vertex, entry).first->second;
}

// Not a plain lookup: the first call for a shader builds its capture variant.
uint32_t xfb_stride(const ShaderInfo* vertex) {
    return vertex ? xfb_variant(vertex).bytes_per_vertex : 0;
}

// The handles go through a set because the fallbacks put a plain module into g_variants or g_hdr
// as well, and destroying a handle twice is invalid in Vulkan. The maps are cleared under the same
// lock, so no lookup can return a destroyed module.
void release_shader_modules() {
    std::lock_guard<std::recursive_mutex> g(module_lock());
    std::unordered_set<VkShaderModule> modules;
    take_plain_modules(modules);
    take_fragment_variant_modules(modules);
    for (const auto& [key, m] : g_variants)
        if (m) modules.insert(m);
    for (const auto& [shader, m] : g_hdr)
        if (m) modules.insert(m);
    for (const auto& [shader, e] : g_xfb)
        if (e.module) modules.insert(e.module);
    g_variants.clear();
    g_hdr.clear();
    g_xfb.clear();
    destroy_shader_modules(modules);
}

// Counts cache entries, including remembered failures and plain fallbacks.
size_t variant_module_count() {
    std::lock_guard<std::recursive_mutex> g(module_lock());
    return g_variants.size();
}
size_t xfb_module_count() {
    std::lock_guard<std::recursive_mutex> g(module_lock());
    return g_xfb.size();
}
// Counts the vertex shaders examined, also those where no input was predicted.
size_t predicted_input_count() {
    std::lock_guard<std::mutex> g(g_predicted_lock);
    return g_predicted.size();
}

} // namespace zelk::nvn
