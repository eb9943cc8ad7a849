#pragma once
// Guest memory for the texture tests (the texture entry points read only memory the guest owns),
// the builder struct as the builder entry points leave it, and pool and texture calls.
#include "gfx/nvn/textures/texture.h"
#include "gfx/support/nvn_support.h"
#include "platform/vmem.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace nvn_test {

inline constexpr uint32_t kNoAccess = 0x1, kUncached = 0x2;

// Guest memory for the structs, builders and pool storage: the entry points only read memory the
// guest owns.
class GuestArena {
  public:
    static GuestArena& get() {
        static GuestArena a;
        return a;
    }
    template <class T> T* make() { return new (take(sizeof(T), 64)) T(); }
    uint8_t* take(uint64_t n, uint64_t align) {
        std::lock_guard lock(mutex_);
        next_ = (next_ + align - 1) & ~(align - 1);
        uint8_t* p = reinterpret_cast<uint8_t*>(next_);
        next_ += n;
        if (next_ > kBase + kSize) std::abort();
        return p;
    }

  private:
    static constexpr uint64_t kBase = 0x5000000000ull, kSize = 1ull << 30;
    GuestArena() {
        if (!zelk::platform::vmem_reserve(kBase, kSize) ||
            !zelk::platform::vmem_commit(kBase, kSize, zelk::platform::PageProt::read_write))
            std::abort();
    }
    std::mutex mutex_;
    uint64_t next_ = kBase;
};

struct Storage {
    explicit Storage(uint64_t n) : size(n), bytes(GuestArena::get().take(n, 1 << 16)) {}
    uint64_t size;
    uint8_t* bytes;
};

// The builder struct as the builder entry points leave it.
struct Builder {
    alignas(16) uint8_t bytes[128] = {};
    template <class T> Builder& put(size_t offset, T v) {
        std::memcpy(bytes + offset, &v, sizeof v);
        return *this;
    }
    Builder(uint64_t pool, int64_t offset, int32_t w, int32_t h, int32_t format = 37, int32_t target = 1) {
        using O = zelk::nvn::BuilderOffsets;
        put(O::pool, pool).put(O::offset, offset).put(O::width, w).put(O::height, h).put(O::depth, 1);
        put(O::format, format).put(O::target, target).put(O::levels, 1);
    }
};

inline GameStruct& G() {
    return *GuestArena::get().make<GameStruct>();
}
inline Builder* guest_copy(const Builder& b) {
    auto* g = reinterpret_cast<Builder*>(GuestArena::get().take(sizeof(Builder), 16));
    std::memcpy(static_cast<void*>(g), &b, sizeof b);
    return g;
}

inline uint64_t make_pool(GuestContext& c, GameStruct& pool, const Storage& s, uint32_t flags) {
    GameStruct& b = G();
    call(c, "nvnMemoryPoolBuilderSetDefaults", {at(&b)});
    call(c, "nvnMemoryPoolBuilderSetStorage", {at(&b), at(s.bytes), s.size});
    call(c, "nvnMemoryPoolBuilderSetFlags", {at(&b), flags});
    return call(c, "nvnMemoryPoolInitialize", {at(&pool), at(&b)});
}
inline uint64_t init_texture(GuestContext& c, GameStruct& t, const Builder& b) {
    return call(c, "nvnTextureInitialize", {at(&t), at(guest_copy(b))});
}
inline void finalize_texture(GuestContext& c, GameStruct& t) {
    call(c, "nvnTextureFinalize", {at(&t)});
}
inline zelk::nvn::Texture* texture_of(GameStruct& t) {
    return zelk::nvn::handle_obj<zelk::nvn::Texture>(at(&t));
}

} // namespace nvn_test
