/*
 * Keeps a mutex-guarded list of versioned objects under dotted names and answers lookups from it.
 * Registration checks the name's form and refuses duplicates, so a linear search can stop at its
 * first match. A lookup copies the entry out under the lock and judges version and factory
 * afterwards, on the copy. The process-wide registry is built on first use, and get_interface is
 * the same lookup bound to it.
 */
#include "ipc/named_interfaces.h"

#include <cstring>
#include <optional>

namespace zelk::ipc {
namespace {

constexpr size_t kMaxNameLength = 127;

bool is_segment_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

void* hand_back_context(void* context, uint64_t) {
    return context;
}

} // namespace

bool is_interface_name(const char* text) {
    if (!text) return false;
    // Scanning one character past the limit tells a name of 127 characters from a longer one
    // without running on through unterminated text.
    const size_t length = strnlen(text, kMaxNameLength + 1);
    if (length == 0 || length > kMaxNameLength) return false;
    size_t segments = 0;
    bool segment_start = true;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == '.') {
            if (segment_start) return false; // empty segment or leading dot
            segment_start = true;
            continue;
        }
        if (!is_segment_char(c)) return false;
        if (segment_start) {
            if (c == '-') return false;
            ++segments;
            segment_start = false;
        }
    }
    // A trailing dot leaves segment_start set: "a.b" passes, while "a.b." and the single segment
    // "a" fail.
    return !segment_start && segments >= 2;
}

InterfaceRegistry& interface_registry() {
    // Deliberately leaked: mods may look interfaces up while the process is ending.
    static InterfaceRegistry* registry = [] {
        auto* r = new InterfaceRegistry;
        register_interface(*r, "nxp.nxmod", 1, nullptr, &hand_back_context);
        return r;
    }();
    return *registry;
}

bool register_interface(InterfaceRegistry& registry, const char* name, uint32_t version, void* object,
                        InterfaceFactory factory) {
    if (!is_interface_name(name) || version == 0 || (!object && !factory)) return false;
    std::lock_guard lock(registry.mutex);
    for (const auto& e : registry.entries)
        if (e.name == name) return false;
    registry.entries.push_back({name, version, object, factory, 0});
    return true;
}

bool register_interface(InterfaceRegistry& registry, const char* name, uint32_t version, void* object) {
    return register_interface(registry, name, version, object, nullptr);
}

void* lookup_interface(InterfaceRegistry& registry, const char* name, uint32_t min_version, void* context) {
    if (!is_interface_name(name)) return nullptr;
    // A copy, because a registration on another thread may reallocate the vector once the lock is
    // gone. A factory may also register or look up names itself, which would deadlock on this
    // non-recursive mutex if it were still held.
    std::optional<NamedInterface> found;
    {
        std::lock_guard lock(registry.mutex);
        for (const auto& e : registry.entries) {
            if (e.name == name) {
                found = e;
                break;
            }
        }
    }
    if (!found || (min_version != 0 && found->version < min_version)) return nullptr;
    return found->factory ? found->factory(context, found->factory_argument) : found->object;
}

void* get_interface(void* context, const char* name, uint32_t min_version) {
    return lookup_interface(interface_registry(), name, min_version, context);
}

} // namespace zelk::ipc
