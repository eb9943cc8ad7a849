#pragma once
// Code-mod and runtime edits of the game's RomFS files. An edit is a predicate over the
// normalised path (lower case, "/" separators, one leading "/") and an editor that may replace
// the bytes. Edits run after the mods' overlays, in registration order, each seeing the result
// of the one before. Registration closes once the file system has begun looking up edits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::services::fs {

struct FileEditContext {
    const char* path = nullptr; // the normalised path
    const uint8_t* data = nullptr;
    size_t size = 0;
    // Copies the bytes as the file's new content (data and size then show them).
    void (*replace)(FileEditContext* ctx, const void* bytes, size_t size) = nullptr;
    // Owned by the edit runner.
    std::vector<uint8_t>* content = nullptr;
    bool replaced = false;
};

using FileEditPredicate = bool (*)(const char* path);
using FileEditor = void (*)(FileEditContext* ctx, void* user);

// False (nothing registered) for a missing predicate or editor, and once lookups have begun
// (then with the warning "%s: file edit registered too late, ..." in category "mods").
bool register_file_edit(const char* name, FileEditPredicate predicate, FileEditor editor, void* user);

std::string normalize_edit_path(std::string_view path);
// Whether any edit wants the file; counts as looking up edits.
bool file_edits_match(std::string_view path);
// Runs the matching edits over bytes; true when the content was replaced. Logs
// "%s: %s edited (%zu -> %zu bytes)" per replacing edit.
bool apply_file_edits(std::string_view path, std::vector<uint8_t>& bytes);
bool file_edit_lookups_begun();
// Marks that lookups have begun (the RomFS image does this as it lays itself out).
void begin_file_edit_lookups();

} // namespace zelk::services::fs
