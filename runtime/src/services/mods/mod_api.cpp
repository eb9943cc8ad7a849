/*
 * Builds the table of host functions that code mods call and implements the entries that need
 * shared mod state. Hooks go into the registry behind trampolines that test a per-hook enabled
 * flag, so a hook can be installed while its mod is still loading and stay silent. The zstd and
 * pick-list entries forward to functions that can be supplied at run time. The mod state's mutex
 * guards hook ownership and registration counts, while the flags and function pointers read on the
 * call paths are atomics, so those reads take no lock.
 */
#include "services/mods/mod_api.h"

#include <zstd.h>

#include <atomic>
#include <cstddef>
#include <limits>
#include <mutex>

#include "core/log.h"
#include "guest/hook_registry.h"
#include "ipc/named_interfaces.h"
#include "services/fs/file_edits.h"
#include "services/mods/code_mods.h"
#include "services/mods/mod_panels.h"

namespace zelk::services::mods {

// A mod's editor gets the file system's own context: the two layouts must stay one.
static_assert(sizeof(QornFileEditContext) == sizeof(fs::FileEditContext));
static_assert(offsetof(QornFileEditContext, path) == offsetof(fs::FileEditContext, path));
static_assert(offsetof(QornFileEditContext, data) == offsetof(fs::FileEditContext, data));
static_assert(offsetof(QornFileEditContext, size) == offsetof(fs::FileEditContext, size));
static_assert(offsetof(QornFileEditContext, replace) == offsetof(fs::FileEditContext, replace));
// Mods see the file system's content and replaced members only as reserved slots, but both still
// have to line up because the same object is passed.
static_assert(offsetof(QornFileEditContext, reserved0) == offsetof(fs::FileEditContext, content));
static_assert(offsetof(QornFileEditContext, reserved1) == offsetof(fs::FileEditContext, replaced));
// These sizes and offsets are a binary contract with mods that are already built, so moving a
// member has to fail here and not inside a mod.
static_assert(sizeof(QornModUiApi) == 120 && offsetof(QornModUiApi, tooltip) == 112);
static_assert(sizeof(QornPickListRequest) == 104 && offsetof(QornPickListRequest, step) == 96);
static_assert(offsetof(QornModApi, register_file_edit) == 88 && sizeof(QornModApi) == 96);

namespace {

constexpr uint32_t kMinPickListRequest = 104;
std::atomic<QornOpenPickListFn> g_pick_list_opener{nullptr};

// The acquire load pairs with the release stores of enabled, so a thread that sees the flag set
// also sees the callback and user pointer written before it.
void inline_trampoline(GuestContext* ctx, uint64_t site, void* user) {
    auto* h = static_cast<ModHook*>(user);
    if (h->enabled.load(std::memory_order_acquire)) h->inline_callback(ctx, site, h->user);
}

int32_t hook_trampoline(GuestContext* ctx, uint64_t site, void* user) {
    auto* h = static_cast<ModHook*>(user);
    return h->enabled.load(std::memory_order_acquire) ? h->callback(ctx, site, h->user) : 0;
}

uint32_t api_inline_hook(uint64_t address, QornInlineHookFn callback, void* user) {
    return mod_add_hook(kHookInline, address, callback, nullptr, user);
}
uint32_t api_midhook(uint64_t address, QornHookFn callback, void* user) {
    return mod_add_hook(kHookMid, address, nullptr, callback, user);
}
uint32_t api_entry_hook(uint64_t address, QornHookFn callback, void* user) {
    return mod_add_hook(kHookEntry, address, nullptr, callback, user);
}

void* api_get_interface(const void* api, const char* name, uint32_t min_version) {
    return ipc::get_interface(const_cast<void*>(api), name, min_version);
}

// A null dst turns the call into a size query answered from the frame header: a frame that records
// 4096 bytes returns 4096 and nothing is decompressed. A frame without a recorded size gives -1,
// so the caller must then pick a capacity itself.
int64_t zstd_decompress_impl(const void* src, size_t src_size, void* dst, size_t dst_capacity) {
    if (!src) return -1;
    if (!dst) {
        unsigned long long n = ZSTD_getFrameContentSize(src, src_size);
        if (n == ZSTD_CONTENTSIZE_UNKNOWN || n == ZSTD_CONTENTSIZE_ERROR ||
            n > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()))
            return -1;
        return static_cast<int64_t>(n);
    }
    size_t r = ZSTD_decompress(dst, dst_capacity, src, src_size);
    // zstd reports errors as very large size_t values, so the test has to come before the cast to
    // a signed length.
    return ZSTD_isError(r) ? -1 : static_cast<int64_t>(r);
}

int64_t zstd_compress_impl(const void* src, size_t size, void* dst, size_t capacity, int32_t level) {
    // The bound is the worst case for this size; a buffer that large lets the second call succeed
    // whatever the data is.
    if (!dst) return static_cast<int64_t>(ZSTD_compressBound(size));
    if (!src && size) return -1;
    size_t r = ZSTD_compress(dst, capacity, src, size, level == 0 ? 3 : level);
    return ZSTD_isError(r) ? -1 : static_cast<int64_t>(r);
}

// The file system's editor callback carries one user pointer, so the mod's editor and its own
// pointer travel together in this record.
struct ModFileEdit {
    QornFileEditor editor;
    void* user;
};

void file_edit_trampoline(fs::FileEditContext* ctx, void* user) {
    auto* e = static_cast<ModFileEdit*>(user);
    e->editor(reinterpret_cast<QornFileEditContext*>(ctx), e->user);
}

} // namespace

// The entries read shared state when they are called, so a table handed out early still uses a
// zstd pair or pick-list opener installed later.
QornModApi make_mod_api() {
    QornModApi api{};
    api.size = sizeof(QornModApi);
    api.version = QORN_MOD_API_VERSION;
    api.get_interface = api_get_interface;
    api.add_inline_hook = api_inline_hook;
    api.add_midhook = api_midhook;
    api.add_entry_hook = api_entry_hook;
    api.remove_hook = mod_remove_hook;
    api.add_frame_callback = add_frame_callback;
    api.add_panel = add_panel;
    api.open_pick_list = mod_api_open_pick_list;
    api.zstd_decompress = mod_zstd_decompress;
    api.zstd_compress = mod_zstd_compress;
    api.register_file_edit = mod_register_file_edit;
    return api;
}

// The mutex is held from reading the current mod until the hook is in the id map and the owner's
// list, so removal under the same mutex cannot find it half recorded. Returns 0 when the callback
// for the kind is missing or the registry refuses.
uint32_t mod_add_hook(uint8_t kind, uint64_t address, QornInlineHookFn inline_callback, QornHookFn callback,
                      void* user) {
    if (kind == kHookInline ? !inline_callback : !callback) return 0;
    ModState& s = ensure_mod_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto* h = new ModHook();
    h->kind = kind;
    h->inline_callback = inline_callback;
    h->callback = callback;
    h->user = user;
    h->owner = s.current.load(std::memory_order_acquire);
    // Set before add_hook, because the registry receives h there and a guest thread may reach the
    // trampoline before the id comes back.
    h->enabled.store(h->owner == nullptr || h->owner->started, std::memory_order_release);
    h->id = add_hook(kind, address, kind == kHookInline ? inline_trampoline : nullptr,
                     kind == kHookInline ? nullptr : hook_trampoline, h);
    if (h->id == 0) {
        delete h;
        return 0;
    }
    s.hooks_by_id[h->id] = h;
    if (h->owner) {
        h->owner->hooks.push_back(h);
        // Counts successful additions; removing a hook does not lower it.
        ++h->owner->registrations;
    }
    return h->id;
}

int32_t mod_remove_hook(uint32_t id) {
    ModState& s = ensure_mod_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.hooks_by_id.find(id);
    if (it == s.hooks_by_id.end()) return 0;
    ModHook* h = it->second;
    // Disabled first, so a call that arrives while the registry entry is being removed does
    // nothing. The ModHook itself is not freed, which keeps the pointer valid for a trampoline
    // already running.
    h->enabled.store(false, std::memory_order_release);
    remove_hook(id);
    s.hooks_by_id.erase(it);
    if (h->owner) std::erase(h->owner->hooks, h);
    return 1;
}

void enable_mod_hooks_locked(CodeMod& mod) {
    for (ModHook* h : mod.hooks)
        h->enabled.store(true, std::memory_order_release);
}

// Does not go through mod_remove_hook, which would lock the held mutex again and erase from the
// list this loop is walking.
void remove_mod_hooks_locked(CodeMod& mod) {
    ModState& s = ensure_mod_state();
    for (ModHook* h : mod.hooks) {
        h->enabled.store(false, std::memory_order_release);
        remove_hook(h->id);
        s.hooks_by_id.erase(h->id);
    }
    mod.hooks.clear();
}

ModZstdPair runtime_zstd_pair() {
    return {zstd_decompress_impl, zstd_compress_impl};
}

// Each half falls back on its own: a pair with only decompress set keeps the runtime's compressor.
// The stored pointers are therefore never null and the two forwarders call them unchecked.
void set_mod_zstd_callbacks(const ModZstdPair& pair) {
    ModState& s = ensure_mod_state();
    ModZstdPair own = runtime_zstd_pair();
    s.zstd_decompress.store(pair.decompress ? pair.decompress : own.decompress, std::memory_order_release);
    s.zstd_compress.store(pair.compress ? pair.compress : own.compress, std::memory_order_release);
}

int64_t mod_zstd_decompress(const void* src, size_t src_size, void* dst, size_t dst_capacity) {
    return ensure_mod_state().zstd_decompress.load(std::memory_order_acquire)(src, src_size, dst,
                                                                              dst_capacity);
}

int64_t mod_zstd_compress(const void* src, size_t size, void* dst, size_t capacity, int32_t level) {
    return ensure_mod_state().zstd_compress.load(std::memory_order_acquire)(src, size, dst, capacity, level);
}

void set_mod_pick_list_opener(QornOpenPickListFn opener) {
    g_pick_list_opener.store(opener, std::memory_order_release);
}

int32_t mod_api_open_pick_list(void* context, void* item, const QornPickListRequest* request) {
    // The size is tested before row_count is read, since a shorter request need not contain that
    // member. A size of 96 is refused, while 104 or more with one row passes.
    if (!request || request->size < kMinPickListRequest || request->row_count <= 0) {
        log_message(LOG_WARN, "mods", "a code mod's pick list was refused: %s",
                    !request                              ? "no request"
                    : request->size < kMinPickListRequest ? "its request is too small (an older mod API?)"
                                                          : "it has no rows");
        return 0;
    }
    // Loaded once into a local, so the pointer that was tested is the one that is called.
    QornOpenPickListFn opener = g_pick_list_opener.load(std::memory_order_acquire);
    if (!opener) {
        log_message(LOG_WARN, "mods",
                    "a code mod's pick list was refused: the game's Options screen is not hooked yet");
        return 0;
    }
    return opener(context, item, request) ? 1 : 0;
}

int32_t mod_register_file_edit(const char* name, QornFileEditPredicate predicate, QornFileEditor editor,
                               void* user) {
    if (!predicate || !editor) return 0;
    ModState& s = ensure_mod_state();
    CodeMod* owner = s.current.load(std::memory_order_acquire);
    std::string shown = name && *name ? name : owner ? owner->name : "runtime";
    auto* e = new ModFileEdit{editor, user}; // lives as long as the edit list
    // On success the edit list keeps e as its user pointer, so it is deleted only when
    // registration is refused.
    if (!fs::register_file_edit(shown.c_str(), predicate, file_edit_trampoline, e)) {
        delete e;
        return 0;
    }
    if (owner) {
        std::lock_guard<std::mutex> lock(s.mutex);
        ++owner->registrations;
    }
    return 1;
}

} // namespace zelk::services::mods
