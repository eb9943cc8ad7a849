/*
 * Turns translated SPIR-V into Vulkan shader modules and remembers what was made.
 * make_shader_module sends the words through fix_up_module, checks the result, creates the module
 * and records its hash and traits for module_hash and module_traits. module_for adds a cache on
 * top, with one plain module per ShaderInfo. Two locks are involved: the recursive module_lock
 * guards that cache and g_records_lock guards the records, taken in that order. set_module_device
 * has to run before the first module is made, because the passes and the driver calls read
 * g_device without a lock.
 */
#include "gfx/nvn/shaders/shader_modules.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unordered_map>
#include <unordered_set>

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/spirv/float_atomic.h"
#include "gfx/spirv/interface_rewrites.h"
#include "gfx/spirv/module_check.h"
#include "gfx/spirv/module_fixups.h"
#include "platform/process.h"

namespace zelk::nvn {

namespace {
ModuleDevice g_device;
std::mutex g_records_lock;
std::unordered_map<VkShaderModule, uint64_t> g_hashes;
std::unordered_map<VkShaderModule, ModuleTraits> g_traits;
// Guarded by module_lock, unlike the two maps above, which g_records_lock guards. A null handle
// here marks a shader whose module could not be made.
std::unordered_map<const ShaderInfo*, VkShaderModule> g_plain;

constexpr uint32_t kSpirvMagic = 0x07230203u;
constexpr uint32_t kOpCapability = 17, kOpTypeFloat = 22, kOpSourceExtension = 4, kOpDecorate = 71,
                   kOpExecutionMode = 16;

// Counts a message and tells whether it is still printed.
bool below(std::atomic<uint32_t>& counter, uint32_t limit) {
    // fetch_add returns the count before this call, so a limit of 8 lets the calls that see 0 to 7
    // through.
    return counter.fetch_add(1) < limit;
}

// Walks the instructions after the 5-word SPIR-V header. The high half of the first word is the
// length and the low half the opcode: 0x00020011 is opcode 17 in 2 words. A zero length, which
// would loop forever, or one past the end stops the walk, so fn may read n words from its offset.
// fn must not resize the vector.
template <class Fn> void for_each_instruction(const std::vector<uint32_t>& w, Fn fn) {
    for (size_t i = 5; i < w.size();) {
        uint32_t n = w[i] >> 16;
        if (n == 0 || i + n > w.size()) break;
        fn(i, w[i] & 0xFFFF, n);
        i += n;
    }
}

// What the folder held when it was first listed. names has the part of every file name before its
// first underscore, so K_1200.spv gives K; it tells a shader that has files for another word count
// from one that has none.
struct ReplaceFolder {
    std::string dir;
    std::unordered_set<std::string> names;
    bool listed = false;
};

// Swaps the module for a file named after the shader and its word count, so shader K with 1200
// words looks for K_1200.spv. The count keeps a replacement made for one translation from being
// applied to another of a different length.
void replace_from_folder(std::vector<uint32_t>& words, const char* name) {
    static const std::string dir = platform::native_path(get_string("nvn", "shader_replace_dir", ""));
    if (dir.empty() || !name) return;
    static ReplaceFolder folder;
    static std::mutex folder_lock;
    static std::atomic<uint32_t> orig_written{0};
    std::string file = std::string(name) + "_" + std::to_string(words.size()) + ".spv";
    std::filesystem::path path = std::filesystem::path(dir) / file;
    std::error_code ec;
    uint64_t size = std::filesystem::file_size(path, ec);
    // 20 bytes are the bare SPIR-V header. A missing file or one of an unfit size falls through to
    // the listing below instead of being read.
    if (!ec && size % 4 == 0 && size >= 20) {
        std::vector<uint8_t> bytes;
        uint32_t magic = 0;
        // The size is tested again on the bytes really read, and before the memcpy in the comma
        // expression, which needs at least 4 of them.
        if (!read_whole_file(path.string(), bytes) || bytes.size() < 20 ||
            (std::memcpy(&magic, bytes.data(), 4), magic != kSpirvMagic)) {
            log_message(LOG_WARN, "nvn", "%s: %s is not a SPIR-V module, not used ([nvn] shader_replace_dir)",
                        name, file.c_str());
            return;
        }
        std::vector<uint32_t> replaced(bytes.size() / 4);
        std::memcpy(replaced.data(), bytes.data(), bytes.size());
        log_message(LOG_INFO, "nvn",
                    "%s: module of %zu words replaced by %s (%zu words; [nvn] shader_replace_dir)", name,
                    words.size(), file.c_str(), replaced.size());
        words = std::move(replaced);
        return;
    }
    bool named;
    {
        std::lock_guard<std::mutex> g(folder_lock);
        if (!folder.listed) {
            // Set before the loop, so a folder that cannot be listed is not tried again for every
            // module.
            folder.listed = true;
            for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
                std::string entry = it->path().filename().string();
                size_t us = entry.find('_');
                if (us != std::string::npos) folder.names.insert(entry.substr(0, us));
            }
            log_message(LOG_INFO, "nvn", "[nvn] shader_replace_dir = %s: files for %zu shader(s)",
                        dir.c_str(), folder.names.size());
        }
        named = folder.names.count(name) != 0;
    }
    // Reached when no file fits this word count. The order of the tests matters: shaders without
    // files in the folder do not use up the 16 writes.
    if (!named || !below(orig_written, 16)) return;
    std::filesystem::path orig = path;
    // K_1200.spv becomes K_1200.orig.spv, a name the lookup above does not ask for, so the written
    // module is not taken for a replacement. A file that is already there is kept.
    orig.replace_extension(".orig.spv");
    if (!std::filesystem::exists(orig, ec))
        std::ofstream(orig, std::ios::binary)
            .write(reinterpret_cast<const char*>(words.data()), std::streamsize(words.size() * 4));
    log_message(
        LOG_WARN, "nvn",
        "%s: this module has %zu words and the folder has no %s; written as %s ([nvn] shader_replace_dir)",
        name, words.size(), file.c_str(), orig.filename().string().c_str());
}

// Float64: a capability without a type is dropped everywhere; a 64-bit type on a GPU without
// them is lowered when it can be. False when the module must not be made.
bool fix_float64(std::vector<uint32_t>& words, const char* name) {
    static const bool lower = get_bool("gfx", "lower_float64", true);
    static std::mutex message_lock;
    static uint32_t messages = 0;
    // Zero can stand for "not found" because instructions start at word 5.
    size_t capability = 0;
    bool has_type = false;
    for_each_instruction(words, [&](size_t at, uint32_t op, uint32_t n) {
        // Operand 10 of OpCapability is Float64 in SPIR-V. The offset is kept so that the two
        // words can be cut out below.
        if (op == kOpCapability && n == 2 && words[at + 1] == 10) capability = at;
        if (op == kOpTypeFloat && n >= 3 && words[at + 2] == 64) has_type = true;
    });
    // Without a 64-bit type nothing in the module needs the capability, yet declaring it would
    // still ask the device for the feature.
    if (capability && !has_type) {
        words.erase(words.begin() + long(capability), words.begin() + long(capability) + 2);
        return true;
    }
    // Modules without 64-bit types, and devices that support them, need no lowering and no
    // message.
    if (!has_type || g_device.shader_float64) return true;
    bool lowered = false;
    if (lower) {
        gfx::spirv::Words out;
        if (gfx::spirv::lower_float64_module(words, out)) {
            words = std::move(out);
            lowered = true;
        }
    }
    bool tell;
    {
        std::lock_guard<std::mutex> g(message_lock);
        // One budget of 16 messages covers both the lowered and the refused modules.
        tell = messages++ < 16;
    }
    if (tell && lowered)
        log_message(LOG_INFO, "nvn",
                    "%s: 64-bit floats made 32-bit for this GPU (no shaderFloat64; [gfx] lower_float64)",
                    name ? name : "shader");
    else if (tell)
        log_message(
            LOG_WARN, "nvn",
            "%s uses 64-bit floats, which this GPU lacks (no shaderFloat64), in a form that is not made "
            "32-bit "
            "here: it may hang the GPU. Set [setup] intel_shaders = true in Tervalis.ini and press Set up%s",
            name ? name : "a shader", lower ? "" : " ([gfx] lower_float64 is false)");
    // Such a module is invalid on this device: it is not made.
    return lowered;
}

// Logs once, on the first module. The text reflects g_device at that moment, which is another
// reason for setting the device beforehand.
void log_float_add_mode() {
    static const bool once = [] {
        bool key = get_bool("nvn", "float_atomic_add", true);
        const char* mode = key && g_device.float32_atomic_add
                               ? "native atomic adds (VK_EXT_shader_atomic_float)"
                           : key ? "compare-and-swap loops (the GPU has no shaderBufferFloat32AtomicAdd)"
                                 : "compare-and-swap loops ([nvn] float_atomic_add is false)";
        log_message(LOG_INFO, "nvn.pipe", "float adds to buffers: %s", mode);
        return true;
    }();
    (void)once;
}

using CountingPass = uint32_t (*)(gfx::spirv::WordSpan, gfx::spirv::Words&);

// relax_exact and no_unroll: a pass for the shaders a name list selects.
void listed_pass(std::vector<uint32_t>& words, const char* name, const std::vector<std::string>& list,
                 CountingPass pass, std::atomic<uint32_t>& messages, const char* format) {
    if (list.empty() || !name || !name_listed(list, name)) return;
    gfx::spirv::Words out;
    // A pass returns how many places it changed. On zero its output is dropped and the words stay
    // as they were.
    uint32_t n = pass(words, out);
    if (n == 0) return;
    words = std::move(out);
    // format has to take a string and then an int, in that order.
    if (below(messages, 8)) log_message(LOG_INFO, "nvn", format, name, int(n));
}

// Inserts the salt text as an OpSourceExtension. That instruction has no effect on what the shader
// computes, but the module's words change, and with them its content hash.
void add_salt(std::vector<uint32_t>& words) {
    static const std::string salt = get_string("nvn", "spirv_salt", "");
    if (salt.empty() || words.size() * 4 < 21) return;
    // SPIR-V fixes the order of a module's sections, and source information belongs after
    // capabilities, extensions, imports, the memory model, entry points and execution modes. These
    // opcodes are the ones to step over; the first other opcode ends the search.
    static constexpr uint32_t kHeaderOps[] = {17, 10, 11, 14, 15, 16, 331};
    size_t at = 5;
    for (size_t i = 5; i < words.size();) {
        uint32_t n = words[i] >> 16, op = words[i] & 0xFFFF;
        if (n == 0 || std::find(std::begin(kHeaderOps), std::end(kHeaderOps), op) == std::end(kHeaderOps))
            break;
        i += n;
        at = i;
    }
    // One word for the opcode plus room for the text and its terminating zero: 3 characters need 2
    // words, while 4 need 3 because the zero spills into another word. The zero-filled vector
    // supplies terminator and padding.
    uint32_t n = uint32_t((salt.size() + 4) / 4 + 1);
    std::vector<uint32_t> inst(n, 0);
    inst[0] = (n << 16) | kOpSourceExtension;
    std::memcpy(inst.data() + 1, salt.data(), salt.size());
    // The length of the last header instruction is not checked against the end in the loop, so the
    // position is clamped here.
    words.insert(words.begin() + long(std::min(at, words.size())), inst.begin(), inst.end());
}

} // namespace

void set_module_device(const ModuleDevice& device) {
    g_device = device;
}
const ModuleDevice& module_device() {
    return g_device;
}

// Counts the entries of g_plain, including shaders whose module failed and is held as null.
size_t plain_module_count() {
    std::lock_guard<std::recursive_mutex> g(module_lock());
    return g_plain.size();
}

// Hands the handles over without destroying them. Null entries are dropped as well, so a shader
// whose module failed is tried again by the next module_for.
void take_plain_modules(std::unordered_set<VkShaderModule>& out) {
    for (const auto& [shader, module] : g_plain)
        if (module) out.insert(module);
    g_plain.clear();
}

// The records go under the same lock as the handle, because a driver may give the same handle
// value to a later module, which must not find the old hash or traits. Without a device the
// handles are merely forgotten.
void destroy_shader_modules(const std::unordered_set<VkShaderModule>& modules) {
    std::lock_guard<std::mutex> g(g_records_lock);
    for (VkShaderModule m : modules) {
        if (g_device.device && gfx::vk_entry_points.vkDestroyShaderModule)
            gfx::vk_entry_points.vkDestroyShaderModule(g_device.device, m, nullptr);
        g_hashes.erase(m);
        g_traits.erase(m);
    }
}

// Recursive, so a thread that already holds it may call module_for or plain_module_count.
std::recursive_mutex& module_lock() {
    static std::recursive_mutex lock;
    return lock;
}

std::vector<std::string> name_list(std::string_view text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == ',' || c == ';' || c == '\n' || c == '\r') {
            if (!cur.empty()) out.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it is cleared before the next name
            // is collected.
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// The result points into list and is valid as long as that list is. An entry longer than the name
// cannot match, since substr stops at the name's end; an empty entry would match every name, which
// is why name_list drops them.
const std::string* name_listed(const std::vector<std::string>& list, const char* name) {
    if (!name) return nullptr;
    std::string_view n(name);
    for (const std::string& entry : list)
        if (entry == "all" || n.substr(0, entry.size()) == entry) return &entry;
    return nullptr;
}

// The order matters: a replacement file comes first and so passes through the same steps as a
// translated module, and the salt comes last. Settings are read on the first call, so later
// changes to them have no effect in this run. An empty result means that no module may be made.
std::vector<uint32_t> fix_up_module(const std::vector<uint32_t>& input, const char* name) {
    static const bool init_outputs = get_bool("nvn", "init_outputs", true);
    static const bool float_add = get_bool("nvn", "float_atomic_add", true);
    static const std::vector<std::string> relax = name_list(get_string("nvn", "relax_exact", ""));
    static const std::vector<std::string> no_unroll = name_list(get_string("nvn", "no_unroll", ""));
    static std::atomic<uint32_t> float_add_messages{0}, relax_messages{0}, unroll_messages{0};
    std::vector<uint32_t> words = input;
    replace_from_folder(words, name);
    if (!fix_float64(words, name)) return {};
    if (init_outputs) {
        gfx::spirv::Words out;
        if (gfx::spirv::init_outputs_pass(words, out)) words = std::move(out);
    }
    log_float_add_mode();
    // Needs both the setting and the device feature; otherwise the loops stay in the module as
    // they are.
    if (float_add && g_device.float32_atomic_add) {
        gfx::spirv::Words out;
        uint32_t loops = gfx::spirv::float_add_to_atomic(words, out);
        if (loops > 0) {
            words = std::move(out);
            if (below(float_add_messages, 8))
                log_message(LOG_INFO, "nvn", "%s: %d float add loop(s) to a buffer are native atomic adds",
                            name ? name : "shader", int(loops));
        }
    }
    listed_pass(words, name, relax, gfx::spirv::drop_no_contraction, relax_messages,
                "%s: %d exact-maths marks dropped ([nvn] relax_exact)");
    listed_pass(words, name, no_unroll, gfx::spirv::mark_dont_unroll, unroll_messages,
                "%s: %d loop(s) marked DontUnroll ([nvn] no_unroll)");
    add_salt(words);
    return words;
}

// Folds in a whole 32-bit word at a time with xor and multiply, in the manner of FNV-1a. The word
// count is in the seed, and the order of the words matters.
uint64_t module_content_hash(const std::vector<uint32_t>& words) {
    uint64_t h = (uint64_t(words.size()) * 0x9e3779b97f4a7c15ull) ^ 0x14650fb0739d0383ull;
    for (uint32_t w : words)
        h = (h ^ w) * 0x100000001b3ull;
    return h;
}

ModuleTraits scan_module_traits(const std::vector<uint32_t>& words) {
    ModuleTraits t;
    if (words.size() < 6) return t;
    for_each_instruction(words, [&](size_t at, uint32_t op, uint32_t n) {
        // 333 to 366 are the OpGroupNonUniform instructions of SPIR-V. Shaders that merely read a
        // subgroup built-in use none of them, so the BuiltIn decorations are checked as well.
        if (op >= 333 && op <= 366) t.uses_subgroups = 1;
        if (op == kOpDecorate && n >= 4 && words[at + 2] == 11) {
            uint32_t b = words[at + 3];
            if ((b >= 36 && b <= 41) || (b >= 4416 && b <= 4420)) t.uses_subgroups = 1;
        }
        // Mode 17 is LocalSize, with x, y and z as literals. Modules without it keep sizes of 0.
        if (op == kOpExecutionMode && n == 6 && words[at + 2] == 17) {
            t.local_size_x = words[at + 3];
            t.local_size_y = words[at + 4];
            t.local_size_z = words[at + 5];
        }
    });
    return t;
}

// Gives VK_NULL_HANDLE on any failure, with nothing recorded. The module is not cached here: a
// caller other than module_for has to keep the handle and pass it to destroy_shader_modules.
VkShaderModule make_shader_module(const std::vector<uint32_t>& input, const char* name) {
    std::vector<uint32_t> words = fix_up_module(input, name);
    if (words.empty()) return VK_NULL_HANDLE;
    std::string why;
    if (!gfx::spirv::check_module(words, &why)) {
        log_message(LOG_ERROR, "nvn", "shader module %s is damaged (%s): not given to the driver",
                    name ? name : "shader", why.c_str());
        return VK_NULL_HANDLE;
    }
    auto info = gfx::vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    info.codeSize = words.size() * 4;
    info.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    // An entry point that was not loaded counts as a failed creation.
    VkResult r = gfx::vk_entry_points.vkCreateShaderModule
                     ? gfx::vk_entry_points.vkCreateShaderModule(g_device.device, &info, nullptr, &module)
                     : VK_ERROR_INITIALIZATION_FAILED;
    if (r != VK_SUCCESS) {
        log_message(LOG_ERROR, "nvn", "vkCreateShaderModule failed (%d) for %s", int(r),
                    name ? name : "shader");
        return VK_NULL_HANDLE;
    }
    ModuleTraits traits = scan_module_traits(words);
    traits.name = name ? name : "";
    uint64_t h = module_content_hash(words);
    // Modules with subgroups get a fixed pattern mixed in, so what module_hash returns for them
    // differs from module_content_hash of the same words.
    if (traits.uses_subgroups) h ^= 0x6775657374333201ull;
    std::lock_guard<std::mutex> g(g_records_lock);
    g_hashes[module] = h;
    g_traits[module] = traits;
    return module;
}

// The lock is held while the module is made, so threads asking for one shader get one module. A
// failure is cached as null and not retried until take_plain_modules empties the map. The key is
// the pointer, so the ShaderInfo must outlive its entry.
VkShaderModule module_for(const ShaderInfo* shader) {
    if (!shader) return VK_NULL_HANDLE;
    std::lock_guard<std::recursive_mutex> g(module_lock());
    auto it = g_plain.find(shader);
    if (it != g_plain.end()) return it->second;
    VkShaderModule m = make_shader_module(shader->words, shader->key.c_str());
    g_plain.emplace(shader, m);
    return m;
}

bool module_hash(VkShaderModule module, uint64_t& hash) {
    std::lock_guard<std::mutex> g(g_records_lock);
    auto it = g_hashes.find(module);
    if (it == g_hashes.end()) return false;
    hash = it->second;
    return true;
}

bool module_traits(VkShaderModule module, ModuleTraits& traits) {
    std::lock_guard<std::mutex> g(g_records_lock);
    auto it = g_traits.find(module);
    if (it == g_traits.end()) return false;
    traits = it->second;
    return true;
}

} // namespace zelk::nvn
