#pragma once
// The host API table code mods receive, and the entries behind it that need the mod state:
// hooks owned by mods, the zstd pair, file edits and pick lists.
#include <qorn/mod_api.h>

#include <cstddef>
#include <cstdint>

namespace zelk::services::mods {

struct CodeMod;

// A fresh table of this runtime (size, version 5, every entry set).
QornModApi make_mod_api();

// Hook entries: the hook belongs to the mod being loaded or started and stays disabled until
// that mod is accepted; outside a load or start it is enabled at once.
uint32_t mod_add_hook(uint8_t kind, uint64_t address, QornInlineHookFn inline_callback, QornHookFn callback,
                      void* user);
// Only hooks added through the host API can be removed through it.
int32_t mod_remove_hook(uint32_t id);
// With the mod mutex held.
void enable_mod_hooks_locked(CodeMod& mod);
void remove_mod_hooks_locked(CodeMod& mod);

struct ModZstdPair {
    QornZstdDecompressFn decompress = nullptr;
    QornZstdCompressFn compress = nullptr;
};
// The runtime's own pair over libzstd (the default of the mod state).
ModZstdPair runtime_zstd_pair();
// Stores the pair the play layer hands to mods; a null member keeps the runtime's own.
void set_mod_zstd_callbacks(const ModZstdPair& pair);
int64_t mod_zstd_decompress(const void* src, size_t src_size, void* dst, size_t dst_capacity);
int64_t mod_zstd_compress(const void* src, size_t size, void* dst, size_t capacity, int32_t level);

// The opener the Options-screen patch provides once the game's screen is hooked.
void set_mod_pick_list_opener(QornOpenPickListFn opener);
// Refuses (0) a null request, a size under 104, no rows, or no opener yet.
int32_t mod_api_open_pick_list(void* context, void* item, const QornPickListRequest* request);

// A missing name reads as the registering mod's name ("runtime" outside a mod).
int32_t mod_register_file_edit(const char* name, QornFileEditPredicate predicate, QornFileEditor editor,
                               void* user);

} // namespace zelk::services::mods
