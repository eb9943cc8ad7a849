/*
 * Implements the texture pool entry points on top of the descriptor pool helpers shared through
 * PoolKind. The guest procs unpack registers and call texture_pool_initialize,
 * texture_pool_register or texture_pool_finalize, which supply what is special to textures: the
 * size of the entry list and how an entry is filled. Apart from that, each pool enters itself in a
 * registry for as long as it lives, so for_each_texture_pool can visit them.
 */
#include "gfx/nvn/textures/texture_pool.h"

#include "gfx/nvn/api/descriptor_pool.h"
#include "gfx/nvn/api/nvn_shell.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/view_record.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace zelk::nvn {
namespace {

PoolKind& kind() {
    static PoolKind k(
        "nvn.texture_pools", "nvn.texture_handles",
        "nvnTexturePoolInitialize: the memory pool is not a live pool or the count is negative; pool not "
        "created",
        "nvnTexturePoolRegister: a texture id outside the pool is ignored",
        "nvnTexturePoolInitialize: the descriptors do not fit in the memory pool at the offset (or are more "
        "than 2^20); pool "
        "not created");
    return k;
}

void pool_init_proc(GuestContext* c) {
    ret_bool(c, texture_pool_initialize(c->x[0], c->x[1], int64_t(c->x[2]), int32_t(arg_i(c, 3))));
}
void pool_register_proc(GuestContext* c) {
    texture_pool_register(c->x[0], int32_t(arg_i(c, 1)), c->x[2], c->x[3]);
}
void pool_finalize_proc(GuestContext* c) {
    texture_pool_finalize(c->x[0]);
}

// Textures and images register through the same proc, as both pass a pool, an id, a texture and a
// view.
constexpr NvnProcImpl kTexturePoolProcs[] = {
    {"nvnTexturePoolInitialize", entry<pool_init_proc>, 'i', "ppli"},
    {"nvnTexturePoolSetDebugLabel", nvn_noop_proc, 'v', "pp"},
    {"nvnTexturePoolFinalize", entry<pool_finalize_proc>, 'v', "p"},
    {"nvnTexturePoolRegisterTexture", entry<pool_register_proc>, 'v', "pipp"},
    {"nvnTexturePoolRegisterImage", entry<pool_register_proc>, 'v', "pipp"},
    {"nvnTexturePoolGetMemoryPool", entry<pool_get_memory_pool<TexturePool>>, 'p', "p"},
    {"nvnTexturePoolGetMemoryOffset", entry<pool_get_offset<TexturePool>>, 'l', "p"},
    {"nvnTexturePoolGetSize", entry<pool_get_size<TexturePool>>, 'i', "p"},
};

struct PoolRegistry {
    std::mutex mutex;
    std::vector<TexturePool*> pools;
};
// Built on first use, so it exists before the first pool's constructor adds to it.
PoolRegistry& registry() {
    static PoolRegistry r;
    return r;
}

} // namespace

TexturePool::TexturePool() : Obj(kType) {
    PoolRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    r.pools.push_back(this);
}

// Leaving the registry comes before the members are destroyed, and waits for a walk in progress,
// so a walk does not meet a half-destroyed pool.
TexturePool::~TexturePool() {
    PoolRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    r.pools.erase(std::find(r.pools.begin(), r.pools.end(), this));
}

// fn must not create or destroy a texture pool: both take this same non-recursive mutex and would
// deadlock.
void for_each_texture_pool(const std::function<void(TexturePool&)>& fn) {
    PoolRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    for (TexturePool* p : r.pools)
        fn(*p);
}

uint32_t ms_stamp() {
    static const auto start = std::chrono::steady_clock::now();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return static_cast<uint32_t>(ms.count()) + 1;
}

bool texture_pool_initialize(uint64_t pool_struct, uint64_t memory_pool_struct, int64_t offset,
                             int32_t count) {
    return init_descriptor_pool<TexturePool>(kind(), pool_struct, memory_pool_struct, offset, count,
                                             [](TexturePool& p, size_t n) { p.entries.resize(n); });
}

// A view of 0 stores the default view with has_view at 0. The texture and view are decoded before
// register_descriptor is called, leaving just the swap and the bookkeeping for the callback.
void texture_pool_register(uint64_t pool_struct, int32_t id, uint64_t texture_struct, uint64_t view) {
    Texture* t = handle_obj<Texture>(texture_struct);
    const TextureViewDesc record = view ? decode_texture_view(view) : default_view();
    Ref<Texture> incoming =
        Ref<Texture>::share(t); // swapped with the entry's: the old one goes outside the lock
    register_descriptor<TexturePool>(kind(), pool_struct, id, [&](TexturePool& p, size_t i) -> uint8_t& {
        TexturePoolEntry& e = p.entries[i];
        e.texture.swap(incoming);
        e.view = record;
        e.has_view = view ? 1 : 0;
        // Only a real texture is stamped; the epoch moves even when the handle gave none.
        if (t) t->registered_ms.store(ms_stamp(), std::memory_order_relaxed);
        bump_texture_epoch();
        return e.registered;
    });
}

void texture_pool_finalize(uint64_t pool_struct) {
    finalize_descriptor_pool<TexturePool>(kind(), pool_struct);
}

void register_texture_pool_procs() {
    register_nvn_batch(kTexturePoolProcs);
}

} // namespace zelk::nvn
