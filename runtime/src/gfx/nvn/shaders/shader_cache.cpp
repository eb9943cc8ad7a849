/*
 * Finds and opens the folder of translated shaders, indexes its results.tsv by code key, and turns
 * a key into a reflected, rewritten SPIR-V record. Opening fills the table index first, because
 * the edited-module scan, the pack and the preload start from it. shader_for_key then takes the
 * bytes from use_edited_shader, checks them against the key's resources field, rewrites the pool
 * arrays and publishes the record. The maps are guarded by cache.lock, which shader_for_key drops
 * while it reads and reflects, so two threads may build the same key and the first to publish
 * wins.
 */
#include "gfx/nvn/shaders/shader_cache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/bounded_file.h"
#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "gfx/nvn/shaders/residency_decision.h"
#include "gfx/nvn/shaders/shader_pack.h"
#include "gfx/nvn/shaders/shader_preload.h"
#include "gfx/spirv/int_fetch_retype.h"
#include "gfx/spirv/pool_array_rewrite.h"
#include "platform/process.h"

namespace zelk::nvn {

using gfx::spirv::BindingClass;
using gfx::spirv::ResourceEntry;
using gfx::spirv::ShaderReflection;

namespace {} // namespace

// Files of the shader cache are written by the set-up, but a player or a broken disk can leave
// anything under their names: only regular files of at most this size are read.
constexpr uint64_t kShaderFileLimit = 256ull << 20;

// A missing file is a silent false, because callers probe for files that need not exist; a refused
// one is logged with its reason.
bool read_whole_file(const std::string& path, std::vector<uint8_t>& out) {
    std::string why;
    switch (read_bounded_file(path, kShaderFileLimit, &out, &why)) {
    case BoundedRead::ok:
        return true;
    case BoundedRead::missing:
        return false;
    case BoundedRead::refused:
        log_message(LOG_WARN, "nvn", "shader cache: %s %s; not read", path.c_str(), why.c_str());
        return false;
    }
    return false;
}

// Skips n tabs and returns the text up to the next tab or the end: for "a", "b", "c" split by
// tabs, n = 1 starts at 2, ends at 3 and gives "b". A line with too few tabs gives an empty
// string, the same as a field that is there but empty.
std::string tsv_field(std::string_view line, int n) {
    size_t start = 0;
    for (int i = 0; i < n; ++i) {
        size_t tab = line.find('\t', start);
        if (tab == std::string_view::npos) return {};
        start = tab + 1;
    }
    size_t end = line.find('\t', start);
    return std::string(
        line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// The view points into results_text, so it holds only while that string is unchanged; resources_of
// copies its field out for this reason.
std::string_view ShaderCache::results_line(const std::string& key) const {
    auto it = results_index.find(key);
    if (it == results_index.end()) return {};
    return std::string_view(results_text).substr(it->second.offset, it->second.length);
}

std::string ShaderCache::resources_of(const std::string& key) const {
    if (resources_column < 0 || !results_index.count(key)) return {};
    return tsv_field(results_line(key), resources_column);
}

// Destroying a std::thread that is still joinable ends the process, so the threads are stopped
// first; a cache that started none skips the shutdown.
ShaderCache::~ShaderCache() {
    if (order_writer.joinable() || pack_reader.joinable() || pack_writer.joinable() ||
        !preload_threads.empty())
        shutdown_shader_cache(*this);
}

std::unique_ptr<ShaderCache> make_shader_cache() {
    return std::make_unique<ShaderCache>();
}

namespace {
// Splits results.tsv into lines (a "\r" before "\n" dropped); calls fn(offset, length).
template <class Fn> void for_each_line(const std::string& text, Fn fn) {
    // "a\r\nb" gives (0, 1) and (3, 1). A last line without a newline is still passed on, and a
    // newline at the very end adds no empty line after it.
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl;
        size_t len = end - pos;
        if (len > 0 && text[pos + len - 1] == '\r') --len;
        fn(pos, len);
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
}
} // namespace

// Opens a folder at most once per cache; a second call returns false and changes nothing.
// cache.lock is held to the end, and std::mutex is not recursive, so the scan, pack and preload
// calls at the bottom must not take it on this thread.
bool open_shader_cache(ShaderCache& cache, const std::string& folder) {
    std::lock_guard<std::mutex> guard(cache.lock);
    if (cache.cache_open) return false;
    std::vector<uint8_t> bytes;
    if (!read_whole_file(folder + "/results.tsv", bytes)) {
        log_message(LOG_WARN, "nvn", "shader cache %s: no readable results.tsv", folder.c_str());
        return false;
    }
    cache.results_text.assign(bytes.begin(), bytes.end());
    bool header = true;
    for_each_line(cache.results_text, [&](size_t offset, size_t length) {
        std::string_view line(cache.results_text.data() + offset, length);
        if (header) {
            header = false;
            // Tries columns 0, 1, 2 and so on until the header has fewer than i tabs. With "key"
            // and "resources", i = 1 sets resources_column to 1, and i = 2 finds one tab and
            // stops. Counting tabs, not testing for an empty field, lets a blank column name stand
            // in the middle.
            for (int i = 0;; ++i) {
                size_t tabs = 0, start = 0;
                for (; tabs < size_t(i); ++tabs) {
                    size_t t = line.find('\t', start);
                    if (t == std::string_view::npos) break;
                    start = t + 1;
                }
                if (tabs < size_t(i)) break;
                std::string field = tsv_field(line, i);
                if (field == "resources") cache.resources_column = i;
                if (field == "spv_bytes") cache.spv_bytes_column = i;
            }
            return;
        }
        if (length == 0) return;
        // A line without a tab is a key as a whole, since substr takes npos as "to the end".
        // emplace keeps the first line of a repeated key.
        size_t tab = line.find('\t');
        std::string key(line.substr(0, tab));
        cache.results_index.emplace(key, ResultsLine{offset, length});
    });
    if (cache.resources_column < 0) {
        // Without its records the cache still has its modules: each .spv is matched by its name
        // (the code key), only without the resources check. Dropping the folder for a damaged
        // table used to lose every good module.
        const std::string& t = cache.results_text;
        // The count only picks the wording of the warning. Tab, line feed and carriage return
        // belong in a table, and bytes from 0x80 up count as text.
        const size_t binary = size_t(std::count_if(t.begin(), t.end(), [](char ch) {
            const auto u = static_cast<unsigned char>(ch);
            return u < 0x20 && u != '\t' && u != '\n' && u != '\r';
        }));
        log_message(LOG_WARN, "nvn",
                    "shader cache %s: results.tsv %s, so its %zu records are not used; the .spv files are "
                    "used by their names, without the resources check",
                    folder.c_str(),
                    binary ? "is not text (it holds control bytes)"
                           : "has no \"resources\" column in its first line",
                    cache.results_index.size());
        // The index holds offsets into the text, so the two are emptied together; shader_for_key
        // then finds no record for a key and skips the resources check.
        cache.results_text.clear();
        cache.results_index.clear();
    }
    cache.cache_dir = folder;
    cache.cache_open = true;
    log_message(LOG_INFO, "nvn", "shader cache %s: %zu records", folder.c_str(), cache.results_index.size());
    // The scan needs cache_dir for its default folder and results_index to know which keys exist,
    // so it has to follow both.
    scan_edited_shaders(cache);
    open_shader_pack(cache);
    start_shader_preload(cache);
    return true;
}

void find_shader_cache(ShaderCache& cache) {
    std::string configured = platform::native_path(get_string("nvn", "shader_cache", ""));
    if (!configured.empty()) {
        open_shader_cache(cache, configured);
        return;
    }
    std::vector<std::string> candidates{"./shader_cache/spirv"};
    std::string exe = platform::executable_path();
    if (!exe.empty())
        candidates.push_back(std::filesystem::path(exe).parent_path().string() + "/shader_cache/spirv");
    for (const std::string& c : candidates)
        if (platform::file_exists(c + "/results.tsv") && open_shader_cache(cache, c)) return;
    log_message(
        LOG_WARN, "nvn",
        "no shader cache: set [nvn] shader_cache (ZELK_NVN_SHADER_CACHE) to a folder with results.tsv");
}

ShaderCache& shader_cache_instance() {
    // The object is not deleted, so the pointer the gauges capture stays valid. find_shader_cache
    // runs inside this static's initializer: other threads wait here until the folder is open, and
    // code it calls on this thread must not ask for the instance again.
    static ShaderCache* instance = [] {
        auto* c = new ShaderCache();
        register_gauge("nvn.shaders.loaded", [c] {
            std::lock_guard<std::mutex> g(c->lock);
            return int64_t(c->loaded_count);
        });
        register_gauge("nvn.shaders.missing", [c] {
            std::lock_guard<std::mutex> g(c->lock);
            return int64_t(c->missing_count);
        });
        find_shader_cache(*c);
        // Threads of the preload and the pack stop before the process's statics go.
        std::atexit([] { shutdown_shader_cache(shader_cache_instance()); });
        return c;
    }();
    return *instance;
}

// ---- resources records -------------------------------------------------------------------

namespace {
// The byte offset at which a graphics stage's 256-byte window starts; it holds 16 entries of 16
// bytes. Compute is not in the table because resources_match gives it two windows of its own.
struct StorageWindow {
    uint8_t stage;
    uint32_t base;
};
constexpr StorageWindow kStorageWindows[] = {
    {gfx::spirv::STAGE_VERTEX, 0x110},    {gfx::spirv::STAGE_FRAGMENT, 0x510},
    {gfx::spirv::STAGE_GEOMETRY, 0x410},  {gfx::spirv::STAGE_TESS_CONTROL, 0x210},
    {gfx::spirv::STAGE_TESS_EVAL, 0x310},
};
} // namespace

// Finds each recorded item's binding by its original set and number and writes into it where its
// handle or storage address lies. A missing binding or a storage mismatch makes the result false,
// but the remaining items are still applied, so after a false the reflection is partly filled.
// Items of a kind other than 1, 2 or 3 are only checked for having a binding.
bool resources_match(ShaderReflection& reflection, const std::vector<ResourceEntry>& items) {
    bool ok = true;
    for (const ResourceEntry& item : items) {
        gfx::spirv::ShaderBinding* found = nullptr;
        for (auto& b : reflection.bindings)
            if (b.orig_set == item.set && b.orig_binding == item.binding) found = &b;
        if (!found) {
            ok = false;
            continue;
        }
        gfx::spirv::ShaderBinding& b = *found;
        if (item.kind == 2 || item.kind == 3) {
            // A binding that already has a handle offset keeps it, so the first item for a binding
            // decides.
            if (b.handle_offset >= 0) continue;
            b.via_texture_cbuf = item.slot < 0;
            // A negative slot means the handle is read through the texture constant buffer, which
            // is treated as slot 2.
            b.cbuf_slot = item.slot < 0 ? 2 : item.slot;
            b.handle_offset = item.offset;
            b.binding_class = BindingClass::none;
            b.class_index = -1;
            // Textures start at offset 8 and images at 72, two offsets per handle, 32 handles
            // each. A texture at offset 12 gets index (12 - 8) / 2 = 2, and an image at 72 gets 0.
            // Odd offsets and those outside the window keep the class none.
            uint32_t base = item.kind == 2 ? 8 : 72;
            int32_t off = item.offset;
            if (b.cbuf_slot == 2 && off % 2 == 0 && off >= int32_t(base) && off <= int32_t(base + 63)) {
                b.binding_class = item.kind == 2 ? BindingClass::bound_texture : BindingClass::bound_image;
                b.class_index = (off - int32_t(base)) / 2;
            } else if (item.kind == 2 && b.cbuf_slot >= 3) {
                b.binding_class = BindingClass::cbuf_texture;
                b.class_index = b.cbuf_slot - 3;
            }
        } else if (item.kind == 1) {
            if (b.descriptor_type != 7 || item.slot != 0) {
                ok = false;
                continue;
            }
            // The record counts in 4-byte words and the binding in bytes. Word 0x48 is byte 0x120,
            // which in the vertex window at 0x110 is index (0x120 - 0x110) / 16 = 1. A word offset
            // that is not a multiple of 4 cannot start a 16-byte entry, so it keeps the class
            // none.
            b.storage_offset = 4 * item.offset;
            b.binding_class = BindingClass::none;
            b.class_index = -1;
            if (item.offset % 4 != 0) continue;
            uint32_t o = uint32_t(b.storage_offset);
            // Compute's windows start at the same offsets as the two tessellation ones, so the
            // stage must be known first: byte 0x230 is compute_bound_storage 2 here but
            // bound_storage 2 in tess control.
            if (reflection.stage == gfx::spirv::STAGE_COMPUTE) {
                if (o >= 0x210 && o < 0x310) {
                    b.binding_class = BindingClass::compute_bound_storage;
                    b.class_index = int32_t(o - 0x210) / 16;
                } else if (o >= 0x310 && o < 0x410) {
                    b.binding_class = BindingClass::bound_storage;
                    b.class_index = int32_t(o - 0x310) / 16;
                }
                continue;
            }
            for (const StorageWindow& w : kStorageWindows)
                if (w.stage == reflection.stage && o >= w.base && o < w.base + 256) {
                    b.binding_class = BindingClass::bound_storage;
                    b.class_index = int32_t(o - w.base) / 16;
                }
        }
    }
    return ok;
}

// ---- reading a key's SPIR-V --------------------------------------------------------------

namespace {
// Accepts a file of at least 20 bytes, the five-word SPIR-V header, in whole words and with the
// SPIR-V magic in this machine's byte order. The first eight uses are logged. On failure the bytes
// are cleared so that nothing of the bad file reaches the next source.
bool read_edited(ShaderCache& cache, const std::string& key, std::vector<uint8_t>& bytes) {
    static std::atomic<uint64_t> used{0};
    std::string path = cache.edited_dir + "/" + key + ".spv";
    uint32_t magic = 0;
    if (read_whole_file(path, bytes) && bytes.size() >= 20 && bytes.size() % 4 == 0 &&
        (std::memcpy(&magic, bytes.data(), 4), magic == 0x07230203u)) {
        if (used.fetch_add(1) <= 7)
            log_message(LOG_INFO, "nvn",
                        "shader %s: the edited module is used (%zu words; [nvn] edited_shaders, %s)",
                        key.c_str(), bytes.size() / 4, cache.edited_dir.c_str());
        return true;
    }
    log_message(LOG_WARN, "nvn", "shader %s: %s/%s.spv is not a SPIR-V module; the translated shader is used",
                key.c_str(), cache.edited_dir.c_str(), key.c_str());
    bytes.clear();
    return false;
}
} // namespace

// Tries the edited module, then the pack, then the key's own .spv file, and falls through on each
// failure. source and from_text are written only on success, and an edited module is reported as
// kSpvFile.
bool use_edited_shader(ShaderCache& cache, const std::string& key, std::vector<uint8_t>& bytes,
                       LoadSource* source, std::string* from_text) {
    bytes.clear();
    // Keys come from guest hashes but also from files (the order file, the pack): only a
    // plain key may name a file.
    if (!is_code_key(key)) return false;
    LoadSource from = kSpvFile;
    std::string named;
    bool ok = false;
    if (!cache.edited_names.empty() && cache.edited_names.count(key) && edited_allowed_on_gpu(cache)) {
        ok = read_edited(cache, key, bytes);
        named = cache.edited_dir + "/" + key + ".spv";
    }
    if (!ok) {
        ok = read_pack_entry(cache, key, bytes, from);
        named = "the entry of " + key + " in " + pack_path(cache.cache_dir, "");
    }
    if (!ok) {
        // read_pack_entry was given from as well, so it is set again before the file is tried.
        from = kSpvFile;
        cache.file_reads.fetch_add(1, std::memory_order_relaxed);
        named = cache.cache_dir + "/" + key + ".spv";
        ok = read_whole_file(named, bytes);
    }
    if (!ok) return false;
    // Runs on the bytes of whichever source won, edited ones included, so callers reflect the
    // retyped module.
    gfx::spirv::retype_int_fetches(key, bytes);
    if (source) *source = from;
    if (from_text) *from_text = std::move(named);
    return true;
}

namespace {
bool words_of(const std::vector<uint8_t>& bytes, std::vector<uint32_t>& words) {
    if (bytes.empty() || bytes.size() % 4) return false;
    words.resize(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return true;
}
} // namespace

// Returns the key's record, building it on first use; the cache owns it. A null entry in
// key_shaders records a failure, and later calls return null without reading again. A record whose
// words are empty gets them read and rewritten anew but keeps its reflection.
ShaderInfo* shader_for_key(ShaderCache& cache, const std::string& key) {
    ShaderInfo* kept = nullptr;
    bool is_new = false;
    std::string resources;
    bool has_resources = false;
    {
        std::lock_guard<std::mutex> g(cache.lock);
        if (!cache.cache_open) return nullptr;
        auto it = cache.key_shaders.find(key);
        if (it != cache.key_shaders.end()) {
            if (!it->second) return nullptr;
            if (!it->second->words.empty()) return it->second.get();
            kept = it->second.get();
        } else {
            is_new = true;
            has_resources = cache.results_index.count(key) && cache.resources_column >= 0;
            // Copied out under the lock, because the work below runs without it.
            if (has_resources) resources = cache.resources_of(key);
        }
    }
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> words;
    if (!use_edited_shader(cache, key, bytes) || !words_of(bytes, words)) {
        // A new key is remembered as failed. A known record is returned even though its words
        // could not be read, so a caller can get one whose words are empty.
        if (is_new) {
            std::lock_guard<std::mutex> g(cache.lock);
            cache.key_shaders.emplace(key, nullptr);
        }
        return is_new ? nullptr : kept;
    }
    if (kept) {
        // The rewrite works on a copy, so the kept reflection, which other threads may be using,
        // is left as it was and only the words are stored.
        ShaderReflection copy;
        {
            std::lock_guard<std::mutex> g(cache.lock);
            copy = kept->reflection;
        }
        if (gfx::spirv::rewrite_pool_arrays(words, copy, nvn::pool_marking())) {
            std::lock_guard<std::mutex> g(cache.lock);
            // Another thread may have filled the words meanwhile; its words stay and these are
            // dropped.
            if (kept->words.empty()) kept->words = std::move(words);
        }
        return kept;
    }
    auto record = std::make_unique<ShaderInfo>();
    record->key = key;
    bool ok = gfx::spirv::reflect_spirv(words.data(), words.size(), record->reflection);
    if (ok && has_resources) {
        std::vector<ResourceEntry> items;
        // The match comes before the rewrite, because the rewrite is given the reflection whose
        // binding classes the match fills in. A key without a record goes straight to the rewrite.
        ok = gfx::spirv::parse_resources(resources, items) && resources_match(record->reflection, items);
    }
    ok = ok && gfx::spirv::rewrite_pool_arrays(words, record->reflection, nvn::pool_marking());
    if (ok) {
        record->stage = record->reflection.stage;
        record->words = std::move(words);
    } else {
        record.reset();
    }
    std::lock_guard<std::mutex> g(cache.lock);
    // If the key is new, this record is published, or null when a step failed. If another thread
    // came first, its entry is returned and this record is dropped, except that its words are
    // moved over when the other record has none.
    auto [it, inserted] = cache.key_shaders.emplace(key, nullptr);
    if (inserted) {
        it->second = std::move(record);
    } else if (it->second && it->second->words.empty() && record) {
        it->second->words = std::move(record->words);
    }
    return it->second.get();
}

} // namespace zelk::nvn
