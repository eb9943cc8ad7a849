#pragma once
// The process-wide shader cache: the folder of translated SPIR-V the set-up made (results.tsv
// and one "<key>.spv" per shader), the records of the shaders loaded from it, the edited
// modules that may replace them and the dumps of shaders without a translation.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gfx/nvn/shaders/code_key.h"
#include "gfx/spirv/binding_names.h"
#include "gfx/spirv/reflection.h"
#include "platform/positional_file.h"

namespace zelk::nvn {

struct ShaderInfo {
    std::string key;
    uint8_t stage = 0;
    std::vector<uint32_t> words;
    gfx::spirv::ShaderReflection reflection;
    StageInfo info;
    std::vector<uint8_t> constants;
    uint32_t workgroup[3] = {1, 1, 1};
    uint32_t push_constant_bytes = 0; // the largest push-constant block the module declares
};

enum LoadSource : uint8_t { kPreloaded = 0, kPackMemory = 1, kPackFile = 2, kSpvFile = 3 };

struct LoadStats {
    std::atomic<uint64_t> total{0}, by_source[4]{}, total_us{0}, worst_us{0}, spv_us{0};
    std::atomic<uint64_t> last_summary_ms{0}, total_at_summary{0};
};

// A shader the preload read ahead: its words and reflection, waiting for the game's load.
struct PreloadedShader {
    std::vector<uint32_t> words;
    gfx::spirv::ShaderReflection reflection;
};

struct PackSlot {
    uint64_t data_offset = 0;
    uint32_t stored_size = 0, spirv_size = 0;
};

struct ResultsLine {
    uint64_t offset = 0, length = 0;
};

class ShaderCache {
  public:
    ShaderCache() = default;
    // Stops the cache's threads (a cache made for a test; the instance lives to the end).
    ~ShaderCache();
    ShaderCache(const ShaderCache&) = delete;
    ShaderCache& operator=(const ShaderCache&) = delete;
    std::mutex lock;
    std::string cache_dir;
    bool cache_open = false;
    std::string results_text;
    int32_t resources_column = -1, spv_bytes_column = -1;
    std::unordered_map<std::string, ResultsLine> results_index;
    std::unordered_map<std::string, std::unique_ptr<ShaderInfo>> loaded_shaders;
    std::unordered_set<uint64_t> bad_controls;
    std::unordered_map<std::string, std::unique_ptr<ShaderInfo>> key_shaders;
    uint64_t loaded_count = 0, missing_count = 0;
    std::atomic<uint64_t> pack_reads{0}, file_reads{0};
    LoadStats load_stats;

    // Edited modules.
    std::string edited_dir;
    std::unordered_set<std::string> edited_names;
    bool edited_forced = false;

    // Preloaded shaders (filled by the preload; taken by the game's loads).
    std::mutex preload_lock;
    std::condition_variable preload_cv;
    std::unordered_map<std::string, PreloadedShader> preloaded;
    std::unordered_set<std::string> preload_in_flight;
    uint64_t preloaded_bytes = 0;
    bool preload_stopping = false;

    // The shader pack.
    platform::PositionalFile pack_file;
    uint64_t pack_table_offset = 0;
    std::unordered_map<std::string, PackSlot> pack_index;
    std::unique_ptr<uint8_t[]> pack_image;
    std::atomic<uint64_t> pack_loaded{0};
    std::vector<std::string> pack_list, order_list;
    std::atomic<bool> pack_stop{false};
    std::atomic<int> preload_workers{0};
    uint64_t preload_start_ms = 0;

    // The preload and the order file.
    uint64_t preload_budget = 0;
    size_t next_order_index = 0;
    std::string order_path;
    std::unordered_set<std::string> order_set;
    std::string order_text;
    std::mutex order_file_lock, order_wake_lock;
    std::condition_variable order_cv;
    bool order_stop = false;
    std::thread order_writer, pack_reader, pack_writer;
    std::vector<std::thread> preload_threads;

    // The order file's part of a publication: called under the lock for a newly published
    // key (gives text to append, or nothing), then with that text after the lock.
    std::string (*on_published)(ShaderCache&, const std::string& key) = nullptr;
    void (*on_order_text)(ShaderCache&, const std::string& text) = nullptr;

    // The line of a key in results.tsv, and a field of it (empty when absent).
    std::string_view results_line(const std::string& key) const;
    std::string resources_of(const std::string& key) const;
};

// The instance; the first call finds and opens the folder exactly once.
ShaderCache& shader_cache_instance();
void find_shader_cache(ShaderCache& cache);
bool open_shader_cache(ShaderCache& cache, const std::string& folder);

std::string tsv_field(std::string_view line, int n);
bool resources_match(gfx::spirv::ShaderReflection& reflection,
                     const std::vector<gfx::spirv::ResourceEntry>& items);
// The key's SPIR-V from the first source that has it; `from`, when given, names that source
// (the file read, or the pack's entry) for the messages about its content.
bool use_edited_shader(ShaderCache& cache, const std::string& key, std::vector<uint8_t>& bytes,
                       LoadSource* source = nullptr, std::string* from = nullptr);
ShaderInfo* shader_for_key(ShaderCache& cache, const std::string& key);
ShaderInfo* load_shader(ShaderCache& cache, uint64_t code, uint64_t control);

// Missing shaders and edited modules.
bool edited_allowed_on_gpu(ShaderCache& cache);
void scan_edited_shaders(ShaderCache& cache);
void dump_shader(const std::string& key, uint64_t code, uint64_t control, uint32_t code_size);
// A key that cannot be used, reported once: `from` names where its SPIR-V was read (empty when
// the reason is not about the SPIR-V).
ShaderInfo* note_shader_failure(ShaderCache& cache, const std::string& key, uint32_t code_size,
                                const std::string& reason, const std::string& from = {});

bool read_whole_file(const std::string& path, std::vector<uint8_t>& out);

// For tests: a cache of its own, outside the instance.
std::unique_ptr<ShaderCache> make_shader_cache();

} // namespace zelk::nvn
