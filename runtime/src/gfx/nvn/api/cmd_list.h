#pragma once
// A recorded NVN command stream: records of {u16 opcode, u16 0, u32 size} followed by two
// payloads, each zero-filled to a multiple of 8 bytes. The list also holds counted references
// to the objects its records point at, its counts, and the handle region it stands for.
#include "gfx/nvn/api/commands.h"
#include "gfx/nvn/api/nvn_object.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace zelk::nvn {

class CommandBuffer;

// The opcode's name, or "?" past the table.
const char* opcode_name(uint32_t opcode);

constexpr uint64_t align8(uint64_t n) {
    return (n + 7) & ~7ull;
}
constexpr uint64_t align4(uint64_t n) {
    return (n + 3) & ~3ull;
}

struct RecordHeader {
    uint16_t opcode;
    uint16_t reserved;
    uint32_t size;
};
static_assert(sizeof(RecordHeader) == 8);

// The record of "no view": zero except the identity swizzles.
TextureViewDesc default_view();

// The record bytes of a list: grows by at least half its capacity; every append is zero-filled
// or copied, nothing is value-initialised twice.
class ByteStream {
  public:
    ByteStream() = default;
    ~ByteStream() { std::free(data_); }
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    const uint8_t* begin() const { return data_; }
    const uint8_t* end() const { return data_ + size_; }
    void reserve(size_t n) {
        if (n > capacity_) regrow(n);
    }
    void clear() { size_ = 0; }
    // n zero bytes at the end.
    uint8_t* grow(size_t n) {
        uint8_t* p = grow_raw(n);
        std::memset(p, 0, n);
        return p;
    }
    void append(const uint8_t* from, size_t n) {
        if (n) std::memcpy(grow_raw(n), from, n);
    }

  private:
    uint8_t* grow_raw(size_t n) {
        if (size_ + n > capacity_) {
            const size_t want = capacity_ + capacity_ / 2;
            regrow(want > size_ + n ? want : size_ + n);
        }
        uint8_t* p = data_ + size_;
        size_ += n;
        return p;
    }
    void regrow(size_t n) {
        void* q = std::realloc(data_, n);
        if (!q) throw std::bad_alloc();
        data_ = static_cast<uint8_t*>(q);
        capacity_ = n;
    }
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

class CmdList : public Obj {
  public:
    static constexpr uint32_t kType = kTypeCmdList;
    CmdList();
    ~CmdList() override;

    uint64_t footprint = 0;
    ByteStream bytes;
    std::vector<Ref<Obj>> refs;
    uint64_t handle = 0;
    uint32_t command_count = 0;
    uint32_t draw_count = 0;
    uint64_t region_start = 0;
    uint64_t region_end = 0;
    uint64_t command_memory = 0;
    CommandBuffer* owner = nullptr;
    std::atomic<uint64_t> lookups{0};

    // Sets the footprint from the capacities and adds it to "nvn.cmdlist.capacity_bytes".
    void seal_footprint();
};

// A counted reference the list keeps; nothing for null.
void add_ref(CmdList& list, Obj* object);

// The size hints carried from one recording to the next.
inline constexpr uint64_t kByteHintCap = 64ull << 20;
inline constexpr uint64_t kRefHintCap = 1ull << 20;
constexpr uint64_t next_hint(uint64_t hint, uint64_t used, uint64_t cap) {
    const uint64_t decayed = hint - hint / 4;
    const uint64_t h = decayed > used ? decayed : used;
    return h < cap ? h : cap;
}
// Reserves h + h/8 of each from non-zero hints.
void reserve_from_hints(CmdList& list, uint64_t byte_hint, uint64_t ref_hint);

// Records of a list, in order: the header and the record's start in the bytes.
template <class F> void for_each_record(const CmdList& list, F&& f) {
    size_t at = 0;
    while (at + sizeof(RecordHeader) <= list.bytes.size()) {
        RecordHeader h;
        std::memcpy(&h, list.bytes.data() + at, sizeof h);
        if (h.size < sizeof h || at + h.size > list.bytes.size()) break;
        f(h, list.bytes.data() + at);
        at += h.size;
    }
}

} // namespace zelk::nvn
