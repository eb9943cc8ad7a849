/* The code-mod host API, mod API version 5.
 *
 * A code mod is a shared library (".dll" on Windows, ".so" on Linux) in the "exefs" folder of a
 * mod folder under "mods". It exports
 *
 *     int32_t nxmod_init(const QornModApi* api, const char* mod_folder);   required
 *     int32_t nxmod_early(const QornModApi* api, const char* mod_folder);  optional
 *
 * nxmod_early runs when the library is loaded, before the game's first file lookup: the place
 * to register file edits. nxmod_init runs at the game's first frame. Both return 0 to accept;
 * any other value declines, and every hook the mod added is removed. Hooks added before
 * nxmod_init returns 0 (also those added from nxmod_early) stay disabled until it does.
 * mod_folder is the mod folder's full path in UTF-8.
 *
 * The layout is fixed between separately built modules: pointers are 8 bytes, functions use the
 * platform's C calling convention. A mod checks `version` and that `size` covers the entries it
 * uses; later versions only append entries.
 *
 * QornModApi (96 bytes in version 5)
 *   0  u32 size                 sizeof(QornModApi) as the runtime built it
 *   4  u32 version              QORN_MOD_API_VERSION
 *   8  get_interface            (api, name, minimum version) -> named interface or NULL;
 *                               "nxp.nxmod" 1 gives back the api pointer, "tervalis.list" 1 a
 *                               QornListInterface
 *  16  add_inline_hook          (guest address, callback, user) -> hook id, 0 on failure
 *  24  add_midhook              (guest address, callback, user) -> hook id; callback non-zero
 *                               says it did the site's work
 *  32  add_entry_hook           (guest address, callback, user) -> hook id; callback non-zero
 *                               says it took the function's place
 *  40  remove_hook              (hook id) -> 1 when a hook this API added was removed
 *  48  add_frame_callback       (callback, user): called at every game frame, in order
 *  56  add_panel                (title, description or NULL, draw, user): a settings panel
 *                               in the overlay's Mods window, shown once the mod has started
 *  64  open_pick_list           (context, item, request) -> 1 when the list opened; refused
 *                               for a NULL request, size under 104 or no rows
 *  72  zstd_decompress          (src, src size, dst, dst capacity) -> bytes or -1; dst NULL:
 *                               the frame's content size, -1 when the header does not say
 *  80  zstd_compress            (src, size, dst, capacity, level) -> bytes or -1; dst NULL:
 *                               the compress bound; level 0 means 3
 *  88  register_file_edit       (name, predicate, editor, user) -> 1 when registered; only
 *                               before the file system is set up (from nxmod_early)
 */
#ifndef QORN_MOD_API_H
#define QORN_MOD_API_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QORN_MOD_API_VERSION 5

#if defined(_WIN32)
#define QORN_MOD_EXPORT __declspec(dllexport)
#else
#define QORN_MOD_EXPORT __attribute__((visibility("default")))
#endif

struct GuestContext; /* the guest's registers, as the recompiled code keeps them */

typedef void (*QornInlineHookFn)(struct GuestContext* ctx, uint64_t site, void* user);
typedef int32_t (*QornHookFn)(struct GuestContext* ctx, uint64_t site, void* user);
typedef void (*QornFrameFn)(struct GuestContext* ctx, void* user);

/* The UI table a panel's draw callback receives (120 bytes). Texts are UTF-8; a NULL text is
 * empty; an empty label becomes "##unnamed". Colours are 0xRRGGBBAA. */
typedef struct QornModUiApi {
    uint32_t size; /* 120 */
    uint32_t reserved;
    void (*text)(const char* text);
    void (*text_disabled)(const char* text);
    void (*text_colored)(uint32_t rgba, const char* text);
    int32_t (*checkbox)(const char* label, int32_t* value);
    int32_t (*slider_float)(const char* label, float* value, float min, float max, const char* format);
    int32_t (*slider_int)(const char* label, int32_t* value, int32_t min, int32_t max, const char* format);
    int32_t (*button)(const char* label);
    void (*same_line)(void);
    void (*separator)(const char* title);
    void (*begin_disabled)(int32_t disabled);
    void (*end_disabled)(void);
    int32_t (*tree_node)(const char* label, int32_t default_open);
    void (*tree_pop)(void);
    void (*tooltip)(const char* text);
} QornModUiApi;
typedef QornModUiApi ModUiApi;

typedef void (*QornPanelDrawFn)(const QornModUiApi* ui, void* user);

/* One pick list (104 bytes): rows on one to three tabs, drawn as the game's own list screen. */
typedef struct QornPickListRequest {
    uint32_t size;                      /*  0: sizeof(QornPickListRequest), at least 104 */
    int32_t tab_count;                  /*  4: 1 to 3 */
    const char* tab_labels[3];          /*  8: the first also names the list in the log */
    int32_t row_count;                  /* 32: above 0; at most 2001 rows are built */
    uint32_t reserved;                  /* 36: 0 */
    int32_t (*tab_of_row)(int32_t row); /* 40: NULL: every row on tab 0 */
    void (*row_text)(int32_t row, char* buffer, size_t capacity);  /* 48: capacity 64 */
    void (*row_value)(int32_t row, char* buffer, size_t capacity); /* 56: capacity 64 */
    void (*row_help)(int32_t row, char* buffer, size_t capacity);  /* 64: capacity 160 */
    uint32_t (*activate)(void* context, int32_t row);              /* 72: A on a row */
    void (*back)(void);                                            /* 80: B reached the list */
    bool (*rows_changing)(void);                                   /* 88: rows re-read while true */
    bool (*step)(void* context, int32_t row, int32_t direction);   /* 96: left (-1) or right (+1) */
} QornPickListRequest;

typedef int32_t (*QornOpenPickListFn)(void* context, void* item, const QornPickListRequest* request);

/* "tervalis.list" version 1. */
typedef struct QornListInterface {
    uint32_t size;
    uint32_t version; /* 1 */
    QornOpenPickListFn open_pick_list;
} QornListInterface;

typedef int64_t (*QornZstdDecompressFn)(const void* src, size_t src_size, void* dst, size_t dst_capacity);
typedef int64_t (*QornZstdCompressFn)(const void* src, size_t size, void* dst, size_t capacity,
                                      int32_t level);

/* What a file editor sees: the normalised RomFS path (lower case, "/" separators, leading "/")
 * and the current bytes; replace() copies new bytes in (data and size then show them). */
typedef struct QornFileEditContext {
    const char* path;
    const uint8_t* data;
    size_t size;
    void (*replace)(struct QornFileEditContext* ctx, const void* bytes, size_t size);
    void* reserved0;         /* the runtime's */
    unsigned char reserved1; /* the runtime's */
} QornFileEditContext;

typedef bool (*QornFileEditPredicate)(const char* path);
typedef void (*QornFileEditor)(QornFileEditContext* ctx, void* user);

typedef struct QornModApi {
    uint32_t size;
    uint32_t version;
    void* (*get_interface)(const void* api, const char* name, uint32_t min_version);
    uint32_t (*add_inline_hook)(uint64_t address, QornInlineHookFn callback, void* user);
    uint32_t (*add_midhook)(uint64_t address, QornHookFn callback, void* user);
    uint32_t (*add_entry_hook)(uint64_t address, QornHookFn callback, void* user);
    int32_t (*remove_hook)(uint32_t id);
    void (*add_frame_callback)(QornFrameFn callback, void* user);
    void (*add_panel)(const char* title, const char* description, QornPanelDrawFn draw, void* user);
    QornOpenPickListFn open_pick_list;
    QornZstdDecompressFn zstd_decompress;
    QornZstdCompressFn zstd_compress;
    int32_t (*register_file_edit)(const char* name, QornFileEditPredicate predicate, QornFileEditor editor,
                                  void* user);
} QornModApi;

typedef int32_t (*QornModEntryFn)(const QornModApi* api, const char* mod_folder);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QORN_MOD_API_H */
