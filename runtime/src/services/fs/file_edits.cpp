/*
 * Keeps the process-wide list of file edits and runs the matching ones over a file's bytes.
 * Registration and lookup take the same mutex, and a lookup sets the closing flag before it scans
 * the list, so the set of edits is fixed from the first lookup on. Predicates run under the lock;
 * editors run after its release, on copies of the entries.
 */
#include "services/fs/file_edits.h"

#include <atomic>
#include <mutex>

#include "core/log.h"

namespace zelk::services::fs {
namespace {

struct FileEdit {
    std::string name;
    FileEditPredicate predicate;
    FileEditor editor;
    void* user;
};

struct EditList {
    std::mutex mutex; // the mods mutex of the edit list
    std::vector<FileEdit> edits;
    std::atomic<bool> lookups_begun{false};
};

EditList& edit_list() {
    // Never deleted, so the list stays usable during static construction and shutdown in whatever
    // order these run.
    static EditList* l = new EditList();
    return *l;
}

void replace_bytes(FileEditContext* ctx, const void* bytes, size_t size) {
    if (!ctx || !ctx->content) return;
    const auto* b = static_cast<const uint8_t*>(bytes);
    std::vector<uint8_t> copy(b, b + (b ? size : 0)); // the bytes may point into the content
    ctx->content->swap(copy);
    // The old data pointer belongs to the buffer that dies with copy, so both fields are set anew.
    ctx->data = ctx->content->data();
    ctx->size = ctx->content->size();
    ctx->replaced = true;
}

// A predicate must not register or look up edits itself, since the mutex is held and not
// recursive.
std::vector<FileEdit> matching_edits(const std::string& norm) {
    EditList& l = edit_list();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.lookups_begun.store(true);
    std::vector<FileEdit> out;
    for (const FileEdit& e : l.edits)
        if (e.predicate(norm.c_str())) out.push_back(e);
    return out;
}

} // namespace

bool register_file_edit(const char* name, FileEditPredicate predicate, FileEditor editor, void* user) {
    const char* shown = name ? name : "runtime";
    if (!predicate || !editor) return false;
    EditList& l = edit_list();
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        // Tested under the lock, so no edit can slip in between a lookup's closing of the list and
        // its scan.
        if (!l.lookups_begun.load()) {
            l.edits.push_back({shown, predicate, editor, user});
            return true;
        }
    }
    log_message(LOG_WARN, "mods",
                "%s: file edit registered too late, the game's file system is already set up", shown);
    return false;
}

std::string normalize_edit_path(std::string_view path) {
    std::string out = "/";
    size_t i = 0;
    // Only leading separators collapse: "\\Data\\A.bin" becomes "/data/a.bin", while "a//b" keeps
    // both slashes.
    while (i < path.size() && (path[i] == '/' || path[i] == '\\'))
        ++i;
    for (; i < path.size(); ++i) {
        char c = path[i];
        if (c == '\\')
            c = '/';
        else if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        out += c;
    }
    return out;
}

bool file_edits_match(std::string_view path) {
    return !matching_edits(normalize_edit_path(path)).empty();
}

bool apply_file_edits(std::string_view path, std::vector<uint8_t>& bytes) {
    std::string norm = normalize_edit_path(path);
    bool changed = false;
    for (const FileEdit& e : matching_edits(norm)) {
        // Built afresh for each edit, because the one before may have moved or resized the bytes.
        FileEditContext ctx;
        ctx.path = norm.c_str();
        ctx.content = &bytes;
        ctx.data = bytes.data();
        ctx.size = bytes.size();
        ctx.replace = replace_bytes;
        size_t before = bytes.size();
        e.editor(&ctx, e.user);
        if (ctx.replaced) {
            changed = true;
            log_message(LOG_INFO, "mods", "%s: %s edited (%zu -> %zu bytes)", e.name.c_str(), norm.c_str(),
                        before, bytes.size());
        }
    }
    return changed;
}

bool file_edit_lookups_begun() {
    return edit_list().lookups_begun.load();
}

void begin_file_edit_lookups() {
    EditList& l = edit_list();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.lookups_begun.store(true);
}

} // namespace zelk::services::fs
