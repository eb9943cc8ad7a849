// Edited modules that replace translations, and dumps of shaders without one so that the
// translator can be run on them later.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/vulkan/gpu_vendor.h"
#include "platform/process.h"

namespace zelk::nvn {

namespace {
bool is_one_of(const std::string& v, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (v == w) return true;
    return false;
}

// The longest readable prefix of [address, address + size).
uint32_t readable_prefix(uint64_t address, uint32_t size) {
    // Halves the gap between a length known to be readable and one known not to be. With size 8
    // and 5 readable bytes it tries 4 (yes), 6 (no), 5 (yes) and returns 5. This relies on every
    // shorter length being readable when a longer one is.
    if (guest_bytes_readable(address, size)) return size;
    uint32_t low = 0, high = size; // low readable, high not
    while (high - low > 1) {
        uint32_t mid = low + (high - low) / 2;
        (guest_bytes_readable(address, mid) ? low : high) = mid;
    }
    return low;
}

// Indexed by the stage number dump_shader reads from the control section, 0 to 5; this is the
// order of the program slots, not of the codes stage_slot takes.
const char* const kStageNames[] = {"vertex", "fragment", "geometry", "tess_control", "tess_eval", "compute"};
} // namespace

// Lists the edited modules once, while the folder is being opened, so files added later are not
// seen. The off words return before any name is listed; any other text that is not an on word acts
// as auto, where names are listed and edited_allowed_on_gpu decides at each load.
void scan_edited_shaders(ShaderCache& cache) {
    std::string mode = to_lower_ascii(get_string("nvn", "edited_shaders", "auto"));
    cache.edited_forced = is_one_of(mode, {"true", "1", "on", "yes"});
    if (is_one_of(mode, {"false", "0", "off", "no"})) return;
    std::string dir = platform::native_path(get_string("nvn", "edited_shaders_dir", ""));
    // The default is a sibling of the cache folder: ./shader_cache/spirv gives
    // ./shader_cache/edited.
    if (dir.empty()) dir = std::filesystem::path(cache.cache_dir).parent_path().string() + "/edited";
    cache.edited_dir = dir;
    std::error_code ec;
    // With the error_code forms a missing folder or a failed step ends the loop instead of
    // throwing; the names found so far are kept.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path& p = it->path();
        if (p.extension() != ".spv") continue;
        std::string key = p.stem().string();
        // A file whose name is not a key of results.tsv is ignored, so an empty index leaves no
        // edited modules.
        if (cache.results_index.count(key)) cache.edited_names.insert(key);
    }
    if (!cache.edited_names.empty())
        log_message(LOG_INFO, "nvn", "edited shaders: %zu in %s ([nvn] edited_shaders)",
                    cache.edited_names.size(), dir.c_str());
}

bool edited_allowed_on_gpu(ShaderCache& cache) {
    if (cache.edited_forced) return true;
    uint32_t vendor = gfx::gpu_vendor();
    if (vendor == 0x10DE) return true;
    static std::atomic<bool> told{false};
    // Vendor 0 refuses without a message and leaves told unset, so the one message still comes
    // once a vendor is reported.
    if (vendor != 0 && !told.exchange(true))
        log_message(
            LOG_INFO, "nvn",
            "edited shaders: not used on this GPU (vendor %04x; [nvn] edited_shaders = auto uses them on "
            "NVIDIA only, true on every GPU)",
            vendor);
    return false;
}

// Writes a shader's code and control bytes to the dump_missing folder and adds a line to its
// manifest, once per key and run. The lock is held throughout, so two threads cannot mix manifest
// lines or both write the header. The key is marked before the writing starts, so a dump that
// fails is not tried again in this run.
void dump_shader(const std::string& key, uint64_t code, uint64_t control, uint32_t code_size) {
    static const std::string folder = platform::native_path(get_string("nvn", "dump_missing", ""));
    if (folder.empty() || !is_code_key(key)) return;
    static std::mutex dump_lock;
    static std::set<std::string> dumped;
    std::lock_guard<std::mutex> g(dump_lock);
    if (!dumped.insert(key).second) return;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    StageInfo info = ctrl_section_info(control);
    // A compact section states its own length at byte 48, raised to at least 216; the other form
    // has no length read here and gets a fixed one.
    uint32_t ctrl_len = info.compact
                            ? std::max<uint32_t>(*reinterpret_cast<const uint32_t*>(control + 48), 216)
                            : kLongReadBytes;
    int stage = info.compact ? info.nvn_stage : -1;
    // The stage number is the four bytes at 1812, so 1816 bytes must be readable; otherwise it
    // stays -1 and the manifest says unknown.
    if (!info.compact && guest_bytes_readable(control, 1816))
        stage = int(*reinterpret_cast<const uint32_t*>(control + 1812));
    // The stated length may run past what is mapped: dump what can be read, no more.
    ctrl_len = readable_prefix(control, ctrl_len);
    // Unlike the control section, the code is dumped whole or not at all: if a part cannot be
    // read, the file is left empty and the manifest gives size 0x0.
    if (!guest_bytes_readable(code, code_size)) code_size = 0;
    {
        std::ofstream out(folder + "/code_" + key + ".bin", std::ios::binary | std::ios::trunc);
        if (code_size) out.write(reinterpret_cast<const char*>(code), code_size);
    }
    {
        std::ofstream out(folder + "/ctrl_" + key + ".bin", std::ios::binary | std::ios::trunc);
        if (ctrl_len) out.write(reinterpret_cast<const char*>(control), ctrl_len);
    }
    std::string manifest = folder + "/manifest.tsv";
    // Must be asked before the stream opens, because opening for append creates the file and the
    // header line would then be left out.
    bool existed = platform::file_exists(manifest);
    std::ofstream out(manifest, std::ios::binary | std::ios::app);
    if (!existed)
        out << "id\tstage\tcode_off\tcode_size\tctrl_off\tctrl_size\tprogram_start\tprogram_bytes\tconst_"
               "off\tconst_size"
               "\tcode_sha1_16\tcode_file\tctrl_file\n";
    char line[512];
    std::snprintf(line, sizeof line,
                  "run_%s\t%s\t0x0\t0x%x\t0x0\t0x%x\t0x%x\t0x%x\t0x%x\t0x%x\t%s\tcode_%s.bin\tctrl_%s.bin\n",
                  key.c_str(), stage >= 0 && stage <= 5 ? kStageNames[stage] : "unknown", code_size, ctrl_len,
                  info.program_start, info.program_bytes, info.constant_offset, info.constant_size,
                  key.c_str(), key.c_str(), key.c_str());
    out << line;
}

// Puts a null record in loaded_shaders, which marks the key as failed and counts it once. If the
// key already has an entry, that one is returned without a message, so a record published by
// another thread wins over this failure. The logging is done after the lock is released.
ShaderInfo* note_shader_failure(ShaderCache& cache, const std::string& key, uint32_t code_size,
                                const std::string& reason, const std::string& from) {
    {
        std::lock_guard<std::mutex> g(cache.lock);
        auto [it, inserted] = cache.loaded_shaders.emplace(key, nullptr);
        if (!inserted) return it->second.get();
        ++cache.missing_count;
    }
    if (from.empty())
        log_message(LOG_WARN, "nvn", "shader %s (code %#x bytes): %s", key.c_str(), code_size,
                    reason.c_str());
    else
        log_message(LOG_WARN, "nvn", "shader %s (code %#x bytes): %s: %s is not used", key.c_str(), code_size,
                    reason.c_str(), from.c_str());
    return nullptr;
}

} // namespace zelk::nvn
