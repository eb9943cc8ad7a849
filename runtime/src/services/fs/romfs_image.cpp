/*
 * Serves one read-only RomFS image that exists mostly as a layout: a header at 0, file data from
 * 0x200, then the hash and metadata tables. RomfsImage::build applies the file edits, sorts and
 * places the files, and writes the header and tables to memory, while unedited contents stay in
 * their sources. RomfsImage::read maps each offset to header, tables, a file or padding, and gets
 * file contents through read_file and two caches. For the process, scan_romfs_once fills a shared
 * tree once and romfs_image turns it into the shared image once.
 */
#include "services/fs/romfs_image.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <zstd.h>

#include "core/byte_order.h"
#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "guest/heap.h"
#include "platform/process.h"
#include "services/fs/file_edits.h"
#include "services/fs/mod_folders.h"
#include "services/fs/vfile.h"

namespace zelk::services::fs {
namespace {

// Marks "no entry" in the tables; 0 cannot, because it is the offset of the first entry.
constexpr uint32_t kEmpty = 0xFFFFFFFF;
constexpr uint64_t kHeaderSize = 0x50;
constexpr uint64_t kDataStart = 0x200;
constexpr size_t kOpenFileCache = 64;
constexpr uint64_t kUnpackedCacheBytes = 64ull << 20;

uint64_t align(uint64_t v, uint64_t a) {
    return (v + a - 1) & ~(a - 1);
}

// The data region's bound: far above any game, far below where the layout's sums could wrap.
constexpr uint64_t kMaxImageData = uint64_t(1) << 56;

void put32(std::vector<uint8_t>& b, uint64_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[size_t(at) + i] = uint8_t(v >> (8 * i));
}
void put64(std::vector<uint8_t>& b, uint64_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        b[size_t(at) + i] = uint8_t(v >> (8 * i));
}
std::string fold(std::string_view s) {
    std::string o(s);
    for (char& c : o)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return o;
}

// Gives the path one leading slash, however many came in, and forward slashes throughout:
// "\\data\a.bin" and "data/a.bin" both become "/data/a.bin".
std::string lookup_key(std::string_view path) {
    std::string out;
    size_t i = 0;
    while (i < path.size() && (path[i] == '/' || path[i] == '\\'))
        ++i;
    for (; i < path.size(); ++i)
        out += path[i] == '\\' ? '/' : path[i];
    return "/" + out;
}

// Loads a source's whole content (for edits).
bool load_source(const RomfsSource& s, std::vector<uint8_t>& out);

// Unpacks one zstd stream. The stored bytes are read in pieces and the output grows with what
// the stream really yields, never past the declared size: a declared size is not trusted for
// an allocation, and a stream that yields more or less than it declares is damaged.
bool unpack_stream(const NupPackage& p, const NupFile& f, std::vector<uint8_t>& out) {
    constexpr size_t kPiece = 1 << 20;
    std::vector<uint8_t> piece(size_t(std::min<uint64_t>(kPiece, f.stored_size)));
    // The first guess is four times the stored bytes, at least 1 MiB and at most the declared
    // size. With 100 KiB stored and 3 MiB declared, the output starts at 1 MiB and can grow to 2
    // and then 3 MiB.
    out.assign(size_t(std::min<uint64_t>(f.size, std::max<uint64_t>(kPiece, f.stored_size * 4))), 0);
    ZSTD_DStream* ds = ZSTD_createDStream();
    if (!ds) return false;
    uint64_t read = 0;
    ZSTD_inBuffer in{piece.data(), 0, 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    bool ok = false;
    for (;;) {
        if (in.pos == in.size && read < f.stored_size) {
            const size_t n = size_t(std::min<uint64_t>(piece.size(), f.stored_size - read));
            if (!p.stream->read_at(f.data_offset + read, piece.data(), n)) break;
            read += n;
            in = {piece.data(), n, 0};
        }
        if (o.pos == o.size && o.size < f.size) { // room for what the stream still yields
            out.resize(size_t(std::min<uint64_t>(f.size, uint64_t(out.size()) * 2)));
            // resize can move the bytes, so the output buffer is described anew with the old
            // position kept.
            o = {out.data(), out.size(), o.pos};
        }
        const size_t before_in = in.pos, before_out = o.pos;
        const size_t r = ZSTD_decompressStream(ds, &o, &in);
        if (ZSTD_isError(r)) break;
        if (r == 0) { // the frame is complete: it must be all the stored bytes and all the size
            ok = in.pos == in.size && read == f.stored_size && o.pos == f.size;
            break;
        }
        const bool input_left = in.pos < in.size || read < f.stored_size;
        // A call that moved nothing can only repeat itself once the input has run out or the
        // output is at its full size, so the loop ends with ok still false. Without this a cut-off
        // stream would spin for ever.
        if (in.pos == before_in && o.pos == before_out && (!input_left || o.pos == f.size)) break;
    }
    ZSTD_freeDStream(ds);
    out.resize(o.pos);
    return ok;
}

// Stored files are read straight into out, and value 1 goes through zstd; another compression
// value is accepted only for an empty file. A package parsed from memory has no stream and gives
// false.
bool unpack_nup_file(const NupPackage& p, uint32_t index, std::vector<uint8_t>& out) {
    const NupFile& f = p.files[index];
    if (!p.stream) return false;
    try {
        if (f.compression == 0) {
            if (f.stored_size != f.size) return false;
            out.resize(size_t(f.size));
            return p.stream->read_at(f.data_offset, out.data(), out.size());
        }
        if (f.compression != 1) return f.size == 0 ? (out.clear(), true) : false;
        if (f.size == 0) return f.stored_size == 0 ? (out.clear(), true) : unpack_stream(p, f, out);
        return unpack_stream(p, f, out);
    } catch (const std::bad_alloc&) {
        out.clear();
        return false;
    }
}

bool load_source(const RomfsSource& s, std::vector<uint8_t>& out) {
    switch (s.kind) {
    case RomfsSource::Memory:
        out = *s.bytes;
        return true;
    case RomfsSource::Nup:
        return unpack_nup_file(*s.package, s.nup_file, out);
    case RomfsSource::Host: {
        auto f = HostFile::open(s.host, kOpenRead);
        uint64_t size = 0, got = 0;
        if (!f || f->get_size(&size) != 0) return false;
        out.resize(size_t(size));
        return f->read(0, out.data(), size, &got) == 0 && got == size;
    }
    }
    return false;
}

BootStepObserver g_boot_step = nullptr;

} // namespace

// Starts from the parent directory's offset, then for each byte rotates right by 5 and xors. For
// parent 0 and "a", 0x075BCD15 rotates to 0xA83ADE68 and becomes 0xA83ADE09. Bytes are taken as
// they are, without folding case.
uint32_t romfs_name_hash(uint32_t parent, std::string_view name) {
    uint32_t h = parent ^ 123456789u;
    for (unsigned char c : name) {
        h = (h >> 5) | (h << 27);
        h ^= c;
    }
    return h;
}

// Avoids small factors so that the modulo spreads the hashes: 10 gives 11, and 20 passes 21 and 22
// and gives 23. The result is not always prime: 361, which is 19 * 19, stays.
uint32_t romfs_bucket_count(uint32_t n) {
    if (n < 3) return 3;
    if (n < 19) return n | 1;
    while (n % 2 == 0 || n % 3 == 0 || n % 5 == 0 || n % 7 == 0 || n % 11 == 0 || n % 13 == 0 || n % 17 == 0)
        ++n;
    return n;
}

RomfsImage::~RomfsImage() = default;

// Needs tree.dirs[0] to be the root and the parent and child indexes to lie in range. The steps
// depend on each other: edits settle sizes, sorting settles order, order settles offsets, and the
// tables are written from those offsets.
std::shared_ptr<RomfsImage> RomfsImage::build(RomfsTree tree) {
    std::shared_ptr<RomfsImage> img(new RomfsImage());
    img->dir_count_ = tree.dirs.size();
    img->game_files_ = tree.game_files;

    // Edits first: they decide the sizes the tables carry.
    begin_file_edit_lookups();
    for (uint32_t i = 0; i < tree.files.size(); ++i) {
        std::string path = tree.path_of_file(i);
        if (!file_edits_match(path)) continue;
        RomfsSource& src = tree.files[i].source;
        std::vector<uint8_t> bytes;
        if (!load_source(src, bytes)) {
            log_message(LOG_WARN, "mods", "%s: cannot be read for its file edits: the game gets it unedited",
                        path.c_str());
            continue;
        }
        if (!apply_file_edits(path, bytes)) continue;
        // From here the edited bytes are the source, and size has to follow them because the
        // layout and the tables take it from here.
        src.kind = RomfsSource::Memory;
        src.size = bytes.size();
        src.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
        ++img->edited_;
    }

    // Children in the case-insensitive order of the file services.
    auto by_name_dirs = [&](uint32_t a, uint32_t b) {
        return less_ignoring_case(tree.dirs[a].name.c_str(), tree.dirs[b].name.c_str()) ||
               (!less_ignoring_case(tree.dirs[b].name.c_str(), tree.dirs[a].name.c_str()) &&
                tree.dirs[a].name < tree.dirs[b].name);
    };
    auto by_name_files = [&](uint32_t a, uint32_t b) {
        return less_ignoring_case(tree.files[a].name.c_str(), tree.files[b].name.c_str()) ||
               (!less_ignoring_case(tree.files[b].name.c_str(), tree.files[a].name.c_str()) &&
                tree.files[a].name < tree.files[b].name);
    };
    // Names equal but for case fall back to byte order, so "Data" comes before "data" and the
    // layout does not depend on the order in which the tree lists them.
    for (auto& d : tree.dirs) {
        std::sort(d.dirs.begin(), d.dirs.end(), by_name_dirs);
        std::sort(d.files.begin(), d.files.end(), by_name_files);
    }

    // Entry order: directories depth-first (pre-order); files grouped by their directory.
    std::vector<uint32_t> dir_order;
    std::vector<uint32_t> stack{0};
    while (!stack.empty()) {
        uint32_t d = stack.back();
        stack.pop_back();
        dir_order.push_back(d);
        const auto& kids = tree.dirs[d].dirs;
        // Pushed in reverse so that the first child is popped first: for children A and B the
        // order is root, A, all below A, then B.
        for (auto it = kids.rbegin(); it != kids.rend(); ++it)
            stack.push_back(*it);
    }
    std::vector<uint32_t> dir_off(tree.dirs.size()), file_off(tree.files.size());
    uint64_t dir_meta = 0;
    for (uint32_t d : dir_order) {
        dir_off[d] = uint32_t(dir_meta);
        // An entry is 0x18 fixed bytes and the name padded to 4, so a name of 5 bytes takes 0x18 +
        // 8 = 0x20.
        dir_meta += 0x18 + align(tree.dirs[d].name.size(), 4);
    }
    std::vector<uint32_t> file_order;
    uint64_t file_meta = 0;
    for (uint32_t d : dir_order)
        for (uint32_t f : tree.dirs[d].files) {
            file_off[f] = uint32_t(file_meta);
            file_meta += 0x20 + align(tree.files[f].name.size(), 4);
            file_order.push_back(f);
        }

    // Data.
    uint64_t data = 0;
    std::vector<uint64_t> data_rel(tree.files.size());
    img->files_.reserve(file_order.size());
    for (uint32_t f : file_order) {
        // A file of 10 bytes at 0 puts the next one at 16; read() fills the 6 bytes between with
        // zeros.
        data = align(data, 16);
        data_rel[f] = data;
        const RomfsSource& s = tree.files[f].source;
        // Checked: sizes come from outside (a package's table, a host folder).
        if (s.size > kMaxImageData || data > kMaxImageData - s.size) {
            log_message(LOG_ERROR, "fs",
                        "RomFS: the files add up to more than %llu bytes: no RomFS is served",
                        static_cast<unsigned long long>(kMaxImageData));
            return nullptr;
        }
        // files_ ends up sorted by offset, which the binary search in read() relies on. Its
        // offsets count from the image's start, those in data_rel from the data region, so the
        // first file is at 0x200 here and at 0 there.
        img->files_.push_back({tree.path_of_file(f), kDataStart + data, s.size, s});
        data += s.size;
    }

    RomfsLayout& L = img->layout_;
    L.data_offset = kDataStart;
    uint32_t dir_buckets = romfs_bucket_count(uint32_t(tree.dirs.size()));
    uint32_t file_buckets = romfs_bucket_count(uint32_t(tree.files.size()));
    // The four tables follow each other without gaps, so read() can serve everything from
    // dir_hash_offset on from one buffer. With 10 bytes of data, 0x20A is rounded up to 0x20C.
    L.dir_hash_offset = align(kDataStart + data, 4);
    L.dir_hash_size = uint64_t(dir_buckets) * 4;
    L.dir_meta_offset = L.dir_hash_offset + L.dir_hash_size;
    L.dir_meta_size = dir_meta;
    L.file_hash_offset = L.dir_meta_offset + L.dir_meta_size;
    L.file_hash_size = uint64_t(file_buckets) * 4;
    L.file_meta_offset = L.file_hash_offset + L.file_hash_size;
    L.file_meta_size = file_meta;
    img->size_ = L.file_meta_offset + L.file_meta_size;

    img->head_.assign(size_t(kDataStart), 0);
    std::vector<uint8_t>& H = img->head_;
    put64(H, 0x00, kHeaderSize);
    put64(H, 0x08, L.dir_hash_offset);
    put64(H, 0x10, L.dir_hash_size);
    put64(H, 0x18, L.dir_meta_offset);
    put64(H, 0x20, L.dir_meta_size);
    put64(H, 0x28, L.file_hash_offset);
    put64(H, 0x30, L.file_hash_size);
    put64(H, 0x38, L.file_meta_offset);
    put64(H, 0x40, L.file_meta_size);
    put64(H, 0x48, L.data_offset);

    std::vector<uint8_t>& T = img->tables_;
    T.assign(size_t(img->size_ - L.dir_hash_offset), 0);
    const uint64_t dh = 0, dm = L.dir_meta_offset - L.dir_hash_offset,
                   fh = L.file_hash_offset - L.dir_hash_offset, fm = L.file_meta_offset - L.dir_hash_offset;
    for (uint32_t b = 0; b < dir_buckets; ++b)
        put32(T, dh + 4ull * b, kEmpty);
    for (uint32_t b = 0; b < file_buckets; ++b)
        put32(T, fh + 4ull * b, kEmpty);

    for (uint32_t d : dir_order) {
        const RomfsDirNode& n = tree.dirs[d];
        uint64_t at = dm + dir_off[d];
        uint32_t parent = dir_off[n.parent];
        uint32_t sibling = kEmpty;
        if (d != 0) {
            const auto& sibs = tree.dirs[n.parent].dirs;
            auto it = std::find(sibs.begin(), sibs.end(), d);
            if (it + 1 != sibs.end()) sibling = dir_off[*(it + 1)];
        }
        put32(T, at + 0x00, parent);
        put32(T, at + 0x04, sibling);
        put32(T, at + 0x08, n.dirs.empty() ? kEmpty : dir_off[n.dirs.front()]);
        put32(T, at + 0x0C, n.files.empty() ? kEmpty : file_off[n.files.front()]);
        // The hash takes the parent's table offset, not its index in the tree, so offsets must be
        // final before this loop.
        uint32_t bucket = romfs_name_hash(parent, n.name) % dir_buckets;
        // Puts the entry at the head of its bucket's chain, so the old head has to be read before
        // it is overwritten. If the entries at 0x18 and 0x38 share a bucket, it ends up holding
        // 0x38, which points to 0x18, which points to kEmpty.
        put32(T, at + 0x10, load_le32(T.data() + dh + 4ull * bucket));
        put32(T, dh + 4ull * bucket, dir_off[d]);
        put32(T, at + 0x14, uint32_t(n.name.size()));
        std::memcpy(&T[size_t(at + 0x18)], n.name.data(), n.name.size());
    }
    for (uint32_t d : dir_order) {
        const auto& fl = tree.dirs[d].files;
        for (size_t k = 0; k < fl.size(); ++k) {
            uint32_t f = fl[k];
            const RomfsFileNode& n = tree.files[f];
            uint64_t at = fm + file_off[f];
            uint32_t parent = dir_off[d];
            put32(T, at + 0x00, parent);
            put32(T, at + 0x04, k + 1 < fl.size() ? file_off[fl[k + 1]] : kEmpty);
            // Relative to the data region: a reader adds data_offset from the header.
            put64(T, at + 0x08, data_rel[f]);
            put64(T, at + 0x10, n.source.size);
            uint32_t bucket = romfs_name_hash(parent, n.name) % file_buckets;
            put32(T, at + 0x18, load_le32(T.data() + fh + 4ull * bucket));
            put32(T, fh + 4ull * bucket, file_off[f]);
            put32(T, at + 0x1C, uint32_t(n.name.size()));
            std::memcpy(&T[size_t(at + 0x20)], n.name.data(), n.name.size());
        }
    }

    for (uint32_t i = 0; i < img->files_.size(); ++i) {
        img->by_path_.emplace(img->files_[i].path, i);
        img->by_folded_path_.emplace(fold(img->files_[i].path), i);
    }
    return img;
}

// The path goes through lookup_key, so "data\a.bin" and "/data/a.bin" ask for the same file. The
// returned offset counts from the start of the image, as read() takes it.
std::optional<RomfsExtent> RomfsImage::find_file(std::string_view path) const {
    std::string key = lookup_key(path);
    auto it = by_path_.find(key);
    if (it == by_path_.end()) it = by_folded_path_.find(fold(key));
    if (it == by_folded_path_.end()) return std::nullopt;
    return RomfsExtent{files_[it->second].data, files_[it->second].size};
}

std::vector<RomfsListedFile> RomfsImage::list_files() const {
    std::vector<RomfsListedFile> out;
    out.reserve(files_.size());
    for (const File& f : files_)
        out.push_back({f.path, {f.data, f.size}, f.source.origin});
    return out;
}

// Keeps open handles with the latest used at the back: a hit moves there, and at 64 entries the
// front one is dropped. The file is opened outside the lock so that a slow disk does not hold up
// other reads; a dropped handle lives on until its last reader lets go.
std::shared_ptr<HostFile> RomfsImage::host_file(const File& f, uint32_t index) const {
    {
        std::lock_guard<std::mutex> lock(cache_mutex_);
        for (size_t i = open_files_.size(); i-- > 0;)
            if (open_files_[i].first == index) {
                auto hit = open_files_[i];
                open_files_.erase(open_files_.begin() + long(i));
                open_files_.push_back(hit);
                return hit.second;
            }
    }
    auto file = HostFile::open(f.source.host, kOpenRead);
    if (!file) return nullptr;
    std::lock_guard<std::mutex> lock(cache_mutex_);
    if (open_files_.size() >= kOpenFileCache) open_files_.erase(open_files_.begin());
    open_files_.emplace_back(index, file);
    return file;
}

// Later reads of a packed file reuse its unpacked copy. A hit does not move its entry, so the copy
// unpacked first is the first to go, unlike in host_file. Unpacking happens outside the lock, and
// a reader's shared_ptr keeps a dropped copy alive.
std::shared_ptr<const std::vector<uint8_t>> RomfsImage::unpacked(const File& f, uint32_t index) const {
    {
        std::lock_guard<std::mutex> lock(cache_mutex_);
        for (auto& e : unpacked_)
            if (e.first == index) return e.second;
    }
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    // The length must be exactly f.size, because read_file copies any range below f.size without a
    // further check.
    if (!unpack_nup_file(*f.source.package, f.source.nup_file, *bytes) || bytes->size() != f.size) {
        log_message(LOG_WARN, "fs", "%s: its packed data cannot be read: the game reads an error",
                    f.path.c_str());
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(cache_mutex_);
    unpacked_.emplace_back(index, bytes);
    unpacked_bytes_ += bytes->size();
    // The newest copy stays even when it alone is over the limit. With 40 MiB held, adding 30 MiB
    // makes 70, over 64, so the 40 MiB one goes.
    while (unpacked_bytes_ > kUnpackedCacheBytes && unpacked_.size() > 1) {
        unpacked_bytes_ -= unpacked_.front().second->size();
        unpacked_.erase(unpacked_.begin());
    }
    return bytes;
}

// offset + size must not pass f.size; read() clips its request to the file before it calls.
bool RomfsImage::read_file(const File& f, uint32_t index, uint64_t offset, uint8_t* dst,
                           uint64_t size) const {
    const RomfsSource& s = f.source;
    switch (s.kind) {
    case RomfsSource::Memory:
        std::memcpy(dst, s.bytes->data() + offset, size_t(size));
        return true;
    case RomfsSource::Host: {
        auto file = host_file(f, index);
        uint64_t got = 0;
        if (!file || file->read(offset, dst, size, &got) != 0) return false;
        if (got < size) std::memset(dst + got, 0, size_t(size - got)); // the file shrank since the scan
        return true;
    }
    case RomfsSource::Nup: {
        const NupFile& nf = s.package->files[s.nup_file];
        if (nf.compression == 0 && nf.stored_size == nf.size)
            return s.package->stream &&
                   s.package->stream->read_at(nf.data_offset + offset, dst, size_t(size));
        auto bytes = unpacked(f, index);
        if (!bytes) return false;
        std::memcpy(dst, bytes->data() + offset, size_t(size));
        return true;
    }
    }
    return false;
}

// A request past the end is cut short, and one that starts at or after the end succeeds with 0
// bytes. When a file cannot be read the result is false and *bytes_read counts what was filled
// before that file's part.
bool RomfsImage::read(uint64_t offset, void* dst_v, uint64_t size, uint64_t* bytes_read) const {
    uint8_t* dst = static_cast<uint8_t*>(dst_v);
    if (bytes_read) *bytes_read = 0;
    if (offset >= size_) return true;
    if (size > size_ - offset) size = size_ - offset;
    uint64_t done = 0;
    while (done < size) {
        uint64_t at = offset + done, left = size - done, n = 0;
        if (at < kDataStart) {
            n = std::min(left, kDataStart - at);
            std::memcpy(dst + done, head_.data() + at, size_t(n));
        } else if (at >= layout_.dir_hash_offset) {
            n = left;
            std::memcpy(dst + done, tables_.data() + (at - layout_.dir_hash_offset), size_t(n));
        } else {
            // The last file starting at or before `at`.
            auto it = std::upper_bound(files_.begin(), files_.end(), at,
                                       [](uint64_t v, const File& f) { return v < f.data; });
            // Traced with files at 0x200 (10 bytes) and 0x210: offset 0x20A finds the first file,
            // is at its end, and so gets up to 6 zero bytes, as far as region_end 0x210. After the
            // last file the region ends where the tables begin.
            uint64_t region_end = layout_.dir_hash_offset;
            if (it != files_.end()) region_end = it->data;
            if (it != files_.begin()) {
                // Empty files can share an offset with the file after them; the search lands on
                // the last of these, so one that has data is found.
                const File& f = *(it - 1);
                if (at < f.data + f.size) {
                    n = std::min(left, f.data + f.size - at);
                    if (!read_file(f, uint32_t(it - 1 - files_.begin()), at - f.data, dst + done, n)) {
                        if (bytes_read) *bytes_read = done;
                        return false;
                    }
                    done += n;
                    continue;
                }
            }
            n = std::min(left, region_end - at); // padding between files
            std::memset(dst + done, 0, size_t(n));
        }
        done += n;
    }
    if (bytes_read) *bytes_read = done;
    return true;
}

// ---- The process-wide image ----

namespace {

// tree is filled under scan_once and moved out under image_once; image stays null until the build
// is done, or for good when the RomFS cannot be used.
struct Shared {
    std::once_flag scan_once, image_once;
    RomfsTree tree;
    uint64_t scan_ns = 0;
    std::shared_ptr<RomfsImage> image;
};

Shared& shared() {
    static Shared* s = new Shared();
    return *s;
}

GaugeHandle g_gauges[] = {
    add_gauge("fs.romfs_files",
              [] {
                  auto& s = shared();
                  return s.image ? int64_t(s.image->file_count()) : 0;
              }),
    add_gauge("fs.romfs_bytes",
              [] {
                  auto& s = shared();
                  return s.image ? int64_t(s.image->size()) : 0;
              }),
    add_gauge("fs.romfs_edited",
              [] {
                  auto& s = shared();
                  return s.image ? int64_t(s.image->edited_file_count()) : 0;
              }),
};

} // namespace

// Used once, at the end of romfs_image(): an observer set after the image is ready is not called.
void set_boot_step_observer(BootStepObserver observer) {
    g_boot_step = observer;
}

std::string romfs_folder() {
    return platform::native_path(get_string("fs", "romfs", "game/dump/romfs"));
}

RomfsSources romfs_sources_from_config() {
    RomfsSources s;
    s.game = romfs_folder();
    ModSettings ms = read_mod_settings();
    s.exact_case = ms.exact_case;
    s.threads = int(std::clamp<int64_t>(get_int("fs", "scan_threads", 4), 1, 64));
    // Keeps the priority order of scan_mods. mod_romfs and mod_names are filled together so that
    // one index fits both.
    for (const ModInfo& m : scan_mods(ms)) {
        if (!m.romfs_used()) continue;
        s.mod_romfs.push_back(m.path / "romfs");
        s.mod_names.push_back(m.name);
    }
    return s;
}

// Can be called ahead of romfs_image() to get the scan done early; a second caller waits for a
// running scan and then returns without another.
void scan_romfs_once() {
    Shared& s = shared();
    std::call_once(s.scan_once, [&] {
        uint64_t t0 = now_ns();
        RomfsSources src = romfs_sources_from_config();
        s.tree = scan_romfs_tree(src);
        s.scan_ns = now_ns() - t0;
        if (s.tree.ok)
            log_message(LOG_INFO, "fs",
                        "RomFS scan: %zu game files, %zu mod(s) replacing %zu and adding %zu, in %.1f ms",
                        s.tree.game_files, src.mod_romfs.size(), s.tree.mod_files_replacing,
                        s.tree.mod_files_added, double(s.scan_ns) / 1e6);
        if (s.tree.skipped_links)
            log_message(LOG_WARN, "fs",
                        "RomFS scan: %zu link(s) lead outside their folder: they are left out",
                        s.tree.skipped_links);
    });
}

// The first outcome is final: later calls get the same image, or null again, without another try.
// Other threads wait in call_once while the first one builds.
std::shared_ptr<RomfsImage> romfs_image() {
    Shared& s = shared();
    std::call_once(s.image_once, [&] {
        scan_romfs_once();
        if (!s.tree.ok) {
            // build() makes this call on the other path, so it happens whether or not there is a
            // RomFS.
            begin_file_edit_lookups();
            log_message(LOG_WARN, "fs", "RomFS '%s' cannot be used: %s: the game sees no RomFS",
                        romfs_folder().c_str(), s.tree.error.c_str());
            return;
        }
        uint64_t t0 = now_ns();
        s.image = RomfsImage::build(std::move(s.tree));
        s.tree = RomfsTree{};
        int64_t expected = get_int("fs", "romfs_files", 0);
        if (expected > 0 && int64_t(s.image->game_file_count()) < expected) {
            char text[512];
            std::snprintf(
                text, sizeof text,
                "the game's files are incomplete: the RomFS at %s has %zu of the %lld files of this game's "
                "version ([fs] romfs_files): dump the game again or point [fs] romfs at a complete dump",
                romfs_folder().c_str(), s.image->game_file_count(), (long long)expected);
            log_message(LOG_ERROR, "fs", "%s", text);
            mem::set_likely_cause(text);
        }
        log_message(LOG_INFO, "fs",
                    "RomFS ready (with its mods): %zu files, %zu folders, %zu edited, %llu bytes, laid out "
                    "in %.1f ms",
                    s.image->file_count(), s.image->dir_count(), s.image->edited_file_count(),
                    (unsigned long long)s.image->size(), double(now_ns() - t0) / 1e6);
        if (g_boot_step) g_boot_step("RomFS ready (with its mods)");
    });
    return s.image;
}

} // namespace zelk::services::fs
