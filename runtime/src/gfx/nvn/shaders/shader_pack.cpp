/*
 * Keeps the SPIR-V of many shaders in one file of zstd frames beside the cache folder, so that
 * loading a shader need not open its own .spv file. open_shader_pack comes first: it puts a
 * finished .new pack in place and fills cache.pack_index with the entries that still match the
 * results. make_pack_image may then reserve memory that read_shader_pack fills from the front,
 * with pack_loaded saying how far, while read_pack_entry takes an entry from that image or from
 * the file. write_shader_pack builds the pack for the next start from valid old entries and .spv
 * files.
 */
#include "gfx/nvn/shaders/shader_pack.h"

#include <zstd.h>

#include <chrono>
#include <cstring>
#include <unordered_set>

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "diag/load_samples.h"
#include "platform/positional_file.h"
#include "platform/process.h"
#include "platform/vmem.h"

namespace zelk::nvn {

namespace {
constexpr char kMagic[8] = {'N', 'X', 'S', 'P', 'A', 'C', 'K', '1'};
// Version 2: every entry is a zstd frame carrying the checksum of its SPIR-V, so a damaged entry
// is found and read from its .spv file instead. A version 1 pack (entries without checksums) is
// not read: the .spv files are, and a version 2 pack is written for the next start.
constexpr uint32_t kVersion = 2;
// The read-ahead's step: small enough that a buffer it reads into stays in the processor's cache
// (a bigger one makes every read a trip to memory) and that loaders waiting on the resident
// image see its progress soon.
constexpr uint64_t kChunk = 256 << 10;

// Copied through memcpy because the fields are read from plain byte buffers, where a cast pointer
// could be misaligned. Values are in the machine's own byte order, and T has to be trivially
// copyable.
template <class T> T get(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T> void set(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

struct Header {
    uint32_t count = 0;
    uint64_t table_offset = 0;
};

// A header and size that fit together: magic, version, count, table end at the file's end.
bool read_header(const platform::PositionalFile& f, Header& h) {
    // The header is 32 bytes: magic at 0, version at 8, entry count at 12, table offset at 16, and
    // 8 more bytes that are not looked at.
    uint8_t raw[32];
    uint64_t size = f.size();
    if (!f.read_at(0, raw, 32) || std::memcmp(raw, kMagic, 8) != 0 || get<uint32_t>(raw + 8) != kVersion)
        return false;
    h.count = get<uint32_t>(raw + 12);
    h.table_offset = get<uint64_t>(raw + 16);
    // The table has to end exactly where the file does: 3 entries at offset 1000 need a file of
    // 1120 bytes, so a cut-off file is refused. Testing table_offset against size first keeps the
    // subtraction from wrapping.
    return h.count <= kPackMaxEntries && h.table_offset >= 32 && h.table_offset <= size &&
           size - h.table_offset == 40ull * h.count;
}

// Decodes an entry into bytes (spirv_size of them); false when the frame carries no checksum or
// its bytes do not match it, with the reason.
bool decode_entry(const uint8_t* blob, uint32_t stored, uint32_t spirv_size, std::vector<uint8_t>& bytes,
                  const char** why) {
    // A zstd frame: the magic number, then the frame header descriptor, whose bit 2 says a
    // checksum of the content ends the frame (ZSTD_decompress then checks it).
    if (stored < 5 || get<uint32_t>(blob) != 0xFD2FB528u || !(blob[4] & 0x04)) {
        *why = "no checksum";
        return false;
    }
    // Allocated from the stated size before anything is decoded, so callers must pass a bounded
    // one; open_shader_pack admits entries up to kPackMaxSpirv.
    bytes.resize(spirv_size);
    const size_t r = ZSTD_decompress(bytes.data(), bytes.size(), blob, stored);
    // A frame that decodes without error but to another length is refused too. On failure bytes is
    // left empty, without half-decoded words.
    if (ZSTD_isError(r) || r != spirv_size) {
        *why = ZSTD_isError(r) ? ZSTD_getErrorName(r) : "wrong size";
        bytes.clear();
        return false;
    }
    return true;
}

} // namespace

bool shader_pack_enabled() {
    static const bool on = get_bool("nvn", "shader_pack", true);
    return on;
}

// Trailing separators are removed so that the pack lies beside the folder and not in it: "cache/"
// with ".new" gives "cache.preload.pack.new".
std::string pack_path(const std::string& folder, const char* suffix) {
    std::string base = folder;
    while (!base.empty() && (base.back() == '/' || base.back() == '\\'))
        base.pop_back();
    return base + ".preload.pack" + suffix;
}

// These hashes are stored in the pack's table, so any change to the function makes every existing
// entry count as stale. The unsigned char keeps bytes above 127 from being sign-extended.
uint64_t fnv1a64(std::string_view bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes)
        h = (h ^ c) * 0x100000001b3ull;
    return h;
}

uint64_t steady_ms() {
    return now_ns() / 1000000;
}

// Has to finish before other threads load shaders, because pack_index is read later without a
// lock.
void open_shader_pack(ShaderCache& cache) {
    if (!shader_pack_enabled()) return;
    std::string pack = pack_path(cache.cache_dir, ""), fresh = pack_path(cache.cache_dir, ".new");
    // Done before the pack is opened, so the new one is used in this run. If the rename fails, the
    // old pack is still tried.
    if (platform::file_exists(fresh) && !platform::rename_file(fresh, pack))
        log_message(LOG_WARN, "nvn",
                    "shader pack: preload.pack.new could not replace preload.pack (error %lu)",
                    platform::last_error());
    platform::PositionalFile f;
    if (!f.open_read(pack)) return;
    Header h;
    std::vector<uint8_t> table;
    bool ok = read_header(f, h);
    if (ok) {
        // read_header has already limited the count, so this allocation is bounded.
        table.resize(40ull * h.count);
        ok = h.count == 0 || f.read_at(h.table_offset, table.data(), table.size());
    }
    if (!ok) {
        log_message(LOG_WARN, "nvn",
                    "shader pack: preload.pack is not a pack this runtime reads: the .spv files are read "
                    "(and a new pack written)");
        return;
    }
    uint64_t spirv_total = 0, stale = 0;
    for (uint32_t i = 0; i < h.count; ++i) {
        // An entry is 40 bytes: key at 0, hash of the results line at 16, data offset at 24,
        // stored size at 32 and SPIR-V size at 36. write_shader_pack has to lay it out the same
        // way.
        const uint8_t* e = table.data() + 40ull * i;
        std::string key(reinterpret_cast<const char*>(e), 16);
        uint64_t hash = get<uint64_t>(e + 16), offset = get<uint64_t>(e + 24);
        uint32_t stored = get<uint32_t>(e + 32), spirv = get<uint32_t>(e + 36);
        // The stored hash ties the entry to the shader's line in the results: if that line has
        // changed or gone, the entry is stale. For the bounds, a table at 1000 and a stored size
        // of 200 allow offsets from 32 to 800.
        auto line = cache.results_index.find(key);
        // Offset + size could wrap: compare against what is left before the table.
        bool good = is_code_key(key) && line != cache.results_index.end() &&
                    fnv1a64(cache.results_line(key)) == hash && offset >= 32 && stored != 0 &&
                    stored <= h.table_offset && offset <= h.table_offset - stored && spirv >= 1 &&
                    spirv <= kPackMaxSpirv && spirv % 4 == 0;
        if (!good) {
            ++stale;
            continue;
        }
        // If a key occurs twice, emplace keeps the first entry, and its size is added to the total
        // once.
        if (cache.pack_index.emplace(key, PackSlot{offset, stored, spirv}).second) spirv_total += spirv;
    }
    // The open file moves into the cache after the table has been accepted; read_pack_entry takes
    // an open pack_file as the sign that there is a pack.
    cache.pack_file = std::move(f);
    cache.pack_table_offset = h.table_offset;
    std::string suffix =
        stale ? ", " + std::to_string(stale) + " translated again since and read from their .spv files" : "";
    log_message(LOG_INFO, "nvn",
                "shader pack: preload.pack has %zu shaders (%llu MiB of SPIR-V in %llu MiB)%s",
                cache.pack_index.size(), (unsigned long long)(spirv_total >> 20),
                (unsigned long long)(h.table_offset >> 20), suffix.c_str());
}

// False means that the pack cannot supply the shader and the caller has to look elsewhere. source
// may have been set even then, so it counts only together with true.
bool read_pack_entry(ShaderCache& cache, const std::string& key, std::vector<uint8_t>& bytes,
                     LoadSource& source) {
    if (!cache.pack_file.is_open()) return false;
    auto it = cache.pack_index.find(key);
    if (it == cache.pack_index.end()) return false;
    const PackSlot& slot = it->second;
    const uint8_t* blob;
    // One buffer per thread, which grows to the largest entry seen and is kept, so concurrent
    // loaders need neither a lock nor an allocation for every read.
    thread_local std::vector<uint8_t> buffer;
    // The acquire pairs with the release store in read_shader_pack: bytes below pack_loaded are
    // completely written. An entry ending at 700 KiB is taken from memory once the count has
    // reached that far, say 768 KiB after three full chunks, and from the file until then.
    if (cache.pack_image &&
        cache.pack_loaded.load(std::memory_order_acquire) >= slot.data_offset + slot.stored_size) {
        blob = cache.pack_image.get() + slot.data_offset;
        source = kPackMemory;
    } else {
        if (buffer.size() < slot.stored_size) buffer.resize(slot.stored_size);
        if (!cache.pack_file.read_at(slot.data_offset, buffer.data(), slot.stored_size)) return false;
        blob = buffer.data();
        source = kPackFile;
    }
    const char* why = nullptr;
    if (!decode_entry(blob, slot.stored_size, slot.spirv_size, bytes, &why)) {
        log_message(LOG_WARN, "nvn",
                    "shader pack: the entry of %s is damaged (%s): read from its .spv file, the next pack "
                    "has it anew",
                    key.c_str(), why);
        return false;
    }
    cache.pack_reads.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Must run after open_shader_pack, which sets the size, and before threads that look at
// pack_image. If the memory cannot be had, the pointer stays null and entries are read from the
// file. The image starts at file offset 0, so data offsets index it directly.
void make_pack_image(ShaderCache& cache) {
    if (cache.pack_file.is_open() && !cache.pack_image)
        cache.pack_image.reset(new (std::nothrow)
                                   uint8_t[cache.pack_table_offset ? cache.pack_table_offset : 1]);
}

// Reads the data part of the pack from front to back, up to the table. Without an image the chunks
// overwrite one another in scratch and pack_loaded is not moved.
void read_shader_pack(ShaderCache& cache) {
    uint64_t start = steady_ms();
    platform::PositionalFile f;
    if (!f.open_read(pack_path(cache.cache_dir, ""), true)) return;
    std::vector<uint8_t> scratch;
    if (!cache.pack_image) scratch.resize(kChunk);
    // The image is fresh memory the read is the first to touch: in huge pages that is one fault
    // per 2 MiB rather than per 4 KiB.
    if (cache.pack_image)
        platform::vmem_prefer_huge_pages(reinterpret_cast<uint64_t>(cache.pack_image.get()),
                                         cache.pack_table_offset);
    uint64_t done = 0, end = cache.pack_table_offset;
    while (done < end && !cache.pack_stop.load()) {
        uint64_t n = std::min(kChunk, end - done);
        uint8_t* into = cache.pack_image ? cache.pack_image.get() + done : scratch.data();
        // May return fewer bytes than asked for, so the position advances by what arrived. Zero
        // ends the loop, and the image stays usable up to the last stored count.
        uint64_t got = f.read_some(done, into, n);
        if (got == 0) break;
        done += got;
        // Stored after the bytes are in place; the other order would let a loader decode memory
        // that is not filled yet.
        if (cache.pack_image) cache.pack_loaded.store(done, std::memory_order_release);
    }
    f.close();
    diag::mark_boot_step("shader pack read");
    // At least 1, since it is a divisor below. Bytes / 1000 / ms gives MB/s: 50,000,000 bytes in
    // 100 ms are 500 MB/s.
    uint64_t ms = std::max<uint64_t>(steady_ms() - start, 1);
    log_message(LOG_INFO, "nvn", "shader pack: read %llu MiB in %.1f s (%.0f MB/s)%s",
                (unsigned long long)(done >> 20), double(ms) / 1000.0, double(done) / 1000.0 / double(ms),
                cache.pack_image ? ", kept in memory" : "");
}

// missing is how many shaders the current pack lacks, and it sets how long to wait. Returns true
// once the .new file is in place.
bool write_shader_pack(ShaderCache& cache, size_t missing) {
    for (;;) {
        if (cache.pack_stop.load()) return false;
        uint64_t waited = steady_ms() - cache.preload_start_ms;
        bool workers = cache.preload_workers.load() > 0;
        // Under 500 missing, writing starts when the preload workers are done; with more, not
        // before 30 s have passed as well. If the workers finish after 12 s, 120 missing shaders
        // start the write at 12 s and 800 at 30 s. Workers still busy at 90 s are no longer waited
        // for.
        bool wait =
            missing < 500 ? (workers && waited <= 89999) : !((!workers || waited >= 90000) && waited > 29999);
        if (!wait) break;
        // Waits are bounded by the preload's progress and the 90 s limit; steps keep the stop
        // flag responsive.
        std::unique_lock<std::mutex> g(cache.preload_lock);
        cache.preload_cv.wait_for(g, std::chrono::milliseconds(250), [&] { return cache.pack_stop.load(); });
    }
    uint64_t start = steady_ms();
    log_message(LOG_INFO, "nvn",
                "shader pack: writing preload.pack.new (%zu shaders: %zu of the order file%s; %zu not in "
                "preload.pack yet)",
                cache.pack_list.size(), cache.order_list.size(),
                cache.order_list.size() < cache.pack_list.size() ? ", then the rest of the cache" : "",
                missing);
    // Written under a .tmp name and renamed at the end, so open_shader_pack does not meet a
    // half-written .new file.
    std::string tmp = pack_path(cache.cache_dir, ".tmp");
    platform::PositionalFile out;
    if (!out.create_locked(tmp)) {
        log_message(LOG_WARN, "nvn", "shader pack: cannot create %s (error %lu)", tmp.c_str(),
                    platform::last_error());
        return false;
    }
    uint8_t header[32] = {};
    std::memcpy(header, kMagic, 8);
    set<uint32_t>(header + 8, kVersion);
    // This first header has a table offset of 0, which read_header refuses, so the file does not
    // pass for a pack until the final header is written.
    bool ok = out.write_at(0, header, 32);
    std::vector<uint8_t> table;
    std::unordered_set<std::string> written;
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    // The checksum flag is required, since decode_entry rejects frames without one. If either
    // parameter is refused, the context is dropped and the write fails below.
    if (cctx && (ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 6)) ||
                 ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1)))) {
        ZSTD_freeCCtx(cctx);
        cctx = nullptr;
    }
    uint64_t data_end = 32, spirv_total = 0;
    size_t from_pack = 0, compressed = 0, skipped = 0, entries = 0;
    std::string skip_text;
    bool stopped = false;
    std::vector<uint8_t> blob, spv;
    // Entries are stored in the order of pack_list, so read_shader_pack brings the front of that
    // list into memory first.
    for (const std::string& key : cache.pack_list) {
        if (!ok || !cctx) break;
        if (cache.pack_stop.load()) {
            stopped = true;
            break;
        }
        // The key check comes before the fixed 16-byte copy into the table entry, and repeated
        // keys are written once.
        if (!is_code_key(key) || written.count(key)) continue;
        uint64_t hash;
        {
            // Held for the lookup and the hash alone, so game loads do not wait for the file
            // reading and compression below.
            std::lock_guard<std::mutex> g(cache.lock);
            if (!cache.results_index.count(key)) {
                ++skipped;
                continue;
            }
            hash = fnv1a64(cache.results_line(key));
        }
        uint32_t spirv_size = 0;
        auto slot = cache.pack_index.find(key);
        // An entry is copied only when it still matches its checksum; a damaged one is made
        // again from its .spv file rather than carried into the next pack.
        bool copied = false;
        if (slot != cache.pack_index.end() && cache.pack_file.is_open()) {
            const PackSlot& s = slot->second;
            blob.resize(s.stored_size);
            bool read = true;
            if (cache.pack_image &&
                cache.pack_loaded.load(std::memory_order_acquire) >= s.data_offset + s.stored_size)
                std::memcpy(blob.data(), cache.pack_image.get() + s.data_offset, s.stored_size);
            else
                read = cache.pack_file.read_at(s.data_offset, blob.data(), s.stored_size);
            const char* why = nullptr;
            // Decoding serves as the check here; what goes into the new pack is the compressed
            // blob, unchanged.
            if (read && decode_entry(blob.data(), s.stored_size, s.spirv_size, spv, &why)) {
                spirv_size = s.spirv_size;
                copied = true;
                ++from_pack;
            }
        }
        if (!copied) {
            // Keys without a usable .spv file are collected for the .skip file, and the pack goes
            // on without them.
            if (!read_whole_file(cache.cache_dir + "/" + key + ".spv", spv) || spv.empty() ||
                spv.size() % 4 || spv.size() > kPackMaxSpirv) {
                skip_text += key + "\n";
                ++skipped;
                continue;
            }
            // ZSTD_compressBound is the worst-case size, so the output fits; the blob is cut to
            // its real size afterwards.
            blob.resize(ZSTD_compressBound(spv.size()));
            size_t n = ZSTD_compress2(cctx, blob.data(), blob.size(), spv.data(), spv.size());
            if (ZSTD_isError(n)) {
                ++skipped;
                continue;
            }
            blob.resize(n);
            spirv_size = uint32_t(spv.size());
            ++compressed;
        }
        ok = out.write_at(data_end, blob.data(), blob.size());
        // A failed write ends the whole pack, unlike an unusable shader, which is just skipped.
        if (!ok) break;
        uint8_t e[40];
        std::memcpy(e, key.data(), 16);
        set<uint64_t>(e + 16, hash);
        // data_end is still the start of this blob; it moves on at the end of the pass.
        set<uint64_t>(e + 24, data_end);
        set<uint32_t>(e + 32, uint32_t(blob.size()));
        set<uint32_t>(e + 36, spirv_size);
        table.insert(table.end(), e, e + 40);
        written.insert(key);
        ++entries;
        spirv_total += spirv_size;
        data_end += blob.size();
    }
    if (cctx) ZSTD_freeCCtx(cctx);
    // Closes the file before removing it, and stays silent when a requested stop is the cause.
    auto fail = [&] {
        out.close();
        platform::remove_file(tmp);
        if (!cache.pack_stop.load())
            log_message(LOG_WARN, "nvn", "shader pack: writing preload.pack.new failed (error %lu)",
                        platform::last_error());
        return false;
    };
    // A pack without entries is not worth putting in place of the old one, so it counts as a
    // failure.
    if (stopped || !ok || !cctx || entries == 0) return fail();
    set<uint32_t>(header + 12, uint32_t(entries));
    set<uint64_t>(header + 16, data_end);
    // Table, then header, then the flush, all before the rename: the .new name appears after the
    // complete content has been handed to the disk.
    if (!out.write_at(data_end, table.data(), table.size()) || !out.write_at(0, header, 32) ||
        !out.flush_to_disk())
        return fail();
    // Renamed while still locked: a second writer can only lock a new file of that name.
    if (!platform::rename_file(tmp, pack_path(cache.cache_dir, ".new"))) return fail();
    out.close();
    {
        platform::PositionalFile skip;
        std::string path = pack_path(cache.cache_dir, ".skip");
        // The old list goes first, so it does not outlive the pack it belonged to. Failing to
        // write the new list does not change the result.
        platform::remove_file(path);
        if (skip.create_locked(path)) skip.write_at(0, skip_text.data(), skip_text.size());
    }
    log_message(LOG_INFO, "nvn",
                "shader pack: wrote preload.pack.new in %.1f s: %zu shaders (%zu from preload.pack, %zu "
                "compressed, %zu "
                "skipped), %llu MiB of SPIR-V in %llu MiB; it is used from the next start",
                double(steady_ms() - start) / 1000.0, entries, from_pack, compressed, skipped,
                (unsigned long long)(spirv_total >> 20), (unsigned long long)(data_end >> 20));
    return true;
}

} // namespace zelk::nvn
