// The module registry: checked LiftedModule records, their import caches, and the gauges.
#include "guest/lifted_module.h"

#include "core/log.h"
#include "core/metrics.h"
#include "core/printf_format.h"
#include "guest/guest_interface.h"
#include "guest/module_loader.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace zelk {
namespace {

// The cache points into the slot array, so both are owned together and live equally long.
struct CacheOwner {
    ImportCache cache;
    std::unique_ptr<std::atomic<uint64_t>[]> slots;
};

// by_index finds a cache by the module's own index, while list keeps the order of registration for
// walking. Both are atomics so that lookups need no lock; mutex serialises changes. type_mutex
// covers type_cache alone.
struct Registry {
    std::mutex mutex;
    std::atomic<ImportCache*> by_index[kModuleIndexLimit] = {};
    std::atomic<ImportCache*> list[kMaxLiftedModules] = {};
    std::atomic<size_t> count{0};
    std::vector<std::unique_ptr<CacheOwner>> owners;
    std::mutex type_mutex;
    std::unordered_map<uint64_t, uint64_t> type_cache; // no writer yet; its size is a gauge
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// The caller holds r.mutex, and type_mutex is taken inside it. Any code that needs both must keep
// that order to avoid a deadlock.
void clear_caches_locked(Registry& r) {
    size_t n = r.count.load(std::memory_order_relaxed);
    for (size_t i = 0; i < n; ++i) {
        ImportCache* c = r.list[i].load(std::memory_order_relaxed);
        // The lower bound of 1 matches the allocation, which gives a module without symbols one
        // slot.
        for (uint64_t s = 0; s < std::max<uint64_t>(c->symbol_count, 1); ++s)
            c->slots[s].store(0, std::memory_order_release);
    }
    std::lock_guard<std::mutex> lock(r.type_mutex);
    r.type_cache.clear();
}

RegisterResult refuse(const LiftedModule* m, int32_t code, const char* format, ...) QORN_PRINTF_FORMAT(3, 4);
// Builds the failure result and logs the same text, cut to 383 characters. m may be null, since a
// null descriptor is refused through here too.
RegisterResult refuse(const LiftedModule* m, int32_t code, const char* format, ...) {
    char buf[384];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    RegisterResult r;
    r.code = code;
    r.message = buf;
    log_message(LOG_ERROR, "loader", "lifted module %s refused: %s", m && m->name ? m->name : "(null)", buf);
    return r;
}

// The gauges read the live values each time they are called, so nothing has to update them.
struct Gauges {
    Gauges() {
        register_gauge("core.nx_modules", [] { return static_cast<int64_t>(registered_module_count()); });
        register_gauge("core.import_calls", [] { return static_cast<int64_t>(import_calls_total()); });
        register_gauge("core.type_cache", [] {
            Registry& r = registry();
            std::lock_guard<std::mutex> lock(r.type_mutex);
            return static_cast<int64_t>(r.type_cache.size());
        });
    }
};
const Gauges g_gauges;

} // namespace

// Returns the reason for the first failed check, or null when the module passes. The order
// matters: lengths and table pointers are checked before the loops that read through them.
const char* check_lifted_module(const LiftedModule* m) {
    if (!m || !m->name) return "null name";
    if (m->function_count < 0 || m->symbol_count < 0 || m->resume_count < 0) return "negative table length";
    if ((m->function_count && !m->functions) || (m->symbol_count && !m->symbols) ||
        (m->resume_count && !m->resume))
        return "null table with a non-zero length";
    if (m->text_end < m->base) return "text_end below base";
    // This also keeps the index within by_index, which registration uses without a further check.
    if (m->index > kModuleIndexLimit - 1) return "module index does not fit an import id (12 bits)";
    for (int32_t i = 0; i < m->function_count; ++i) {
        const LiftedFunction& f = m->functions[i];
        if (!f.host) return "null function pointer in the function table";
        // Unsigned wrap lets one comparison test both ends. For [0x1000, 0x3000), 0x2ffc gives
        // 0x1ffc and passes, while 0x800 wraps to a huge value and is refused. It relies on
        // text_end not being below base, as checked above.
        if (f.guest - m->base >= m->text_end - m->base) return "function address outside [base, text_end)";
        if (i > 0 && f.guest <= m->functions[i - 1].guest)
            return "function table not strictly sorted by address";
    }
    // Equal pad addresses are allowed here, whereas the function table refuses duplicates.
    for (int32_t i = 1; i < m->resume_count; ++i)
        if (m->resume[i].pad_address < m->resume[i - 1].pad_address) return "resume table not sorted by pad";
    if (m->unwind && m->unwind->fde_count >= 2 && m->unwind->fdes) {
        // Rows are 40 bytes apart and start with an 8-byte key. The keys are copied out with
        // memcpy, so the table needs no particular alignment. Equal keys pass.
        const uint8_t* fdes = static_cast<const uint8_t*>(m->unwind->fdes);
        uint64_t prev;
        __builtin_memcpy(&prev, fdes, 8);
        for (int32_t i = 1; i < m->unwind->fde_count; ++i) {
            uint64_t key;
            __builtin_memcpy(&key, fdes + 40 * static_cast<size_t>(i), 8);
            if (key < prev) return "FDE table not sorted";
            prev = key;
        }
    }
    return nullptr;
}

// A bad entry is skipped and counted instead of failing the whole module, so the result may be
// lower than count. The image must not be null.
size_t register_image_functions(const GuestImage* image, const LiftedFunction* entries, size_t count) {
    size_t registered = 0, rejected = 0;
    for (size_t i = 0; i < count; ++i) {
        if (entries[i].guest - image->base < image->span && entries[i].host) {
            register_lifted_function(entries[i].guest, entries[i].host);
            ++registered;
        } else {
            ++rejected;
        }
    }
    if (rejected)
        log_message(LOG_WARN, "loader",
                    "%s: %zu of %zu function entries are outside the image or null: rejected",
                    image->name.c_str(), rejected, count);
    if (log_enabled(LOG_DEBUG))
        log_message(LOG_DEBUG, "loader", "%s: %zu lifted functions registered", image->name.c_str(),
                    registered);
    return registered;
}

// Every refusal comes before the first change, so a refused module leaves the function table and
// the registry as they were. The registry mutex is held from the index check to the end, so two
// modules cannot both claim the same index or overlapping code.
RegisterResult register_lifted_module(GuestImage* image, const LiftedModule* m, uint32_t abi) {
    if (!m) return refuse(m, kRegisterInvalid, "null descriptor");
    if (abi != kRuntimeAbiVersion)
        return refuse(
            m, kRegisterAbiMismatch,
            "lifted against ABI version %u, this runtime implements version %u (re-lift the module)", abi,
            kRuntimeAbiVersion);
    if (const char* why = check_lifted_module(m)) return refuse(m, kRegisterInvalid, "%s", why);

    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (ImportCache* other = r.by_index[m->index].load(std::memory_order_relaxed))
        return refuse(m, kRegisterIndexTaken, "module index %u is already registered (%s)", m->index,
                      other->module->name);
    size_t n = r.count.load(std::memory_order_relaxed);
    for (size_t i = 0; i < n; ++i) {
        const LiftedModule* o = r.list[i].load(std::memory_order_relaxed)->module;
        // Ranges are half-open: modules at 0x1000..0x3000 and 0x3000..0x5000 can both register.
        if (m->base < o->text_end && o->base < m->text_end)
            return refuse(m, kRegisterOverlap, "code range 0x%llx..0x%llx overlaps module %s",
                          (unsigned long long)m->base, (unsigned long long)m->text_end, o->name);
    }
    // Must precede the store to list[n], which would otherwise run past the array.
    if (n >= kMaxLiftedModules)
        return refuse(m, kRegisterInvalid, "more than %zu modules", kMaxLiftedModules);

    RegisterResult result;
    if (image) {
        result.functions =
            register_image_functions(image, m->functions, static_cast<size_t>(m->function_count));
    } else {
        // Without an image there is no span to test against; check_lifted_module has already
        // refused null functions and addresses outside the module's text.
        for (int32_t i = 0; i < m->function_count; ++i)
            register_lifted_function(m->functions[i].guest, m->functions[i].host);
        result.functions = static_cast<uint64_t>(m->function_count);
    }
    auto owner = std::make_unique<CacheOwner>();
    uint64_t slots = std::max<int32_t>(m->symbol_count, 1);
    // Slots start at 0, the same state that clear_caches_locked restores.
    owner->slots.reset(new std::atomic<uint64_t>[slots]());
    // The descriptor and the image are kept by pointer, not copied. The descriptor must outlive
    // the registration, since later overlap checks read its range and name.
    owner->cache.module = m;
    owner->cache.image = image;
    owner->cache.slots = owner->slots.get();
    owner->cache.symbol_count = static_cast<uint64_t>(m->symbol_count);
    ImportCache* cache = &owner->cache;
    r.owners.push_back(std::move(owner));
    // The cache is fully filled in before these release stores make it visible. The count goes
    // last, so a reader that accepts position n finds its list entry already set.
    r.by_index[m->index].store(cache, std::memory_order_release);
    r.list[n].store(cache, std::memory_order_release);
    r.count.store(n + 1, std::memory_order_release);
    // Resets the slots of the earlier modules as well, so nothing they cached before this module
    // joined carries over.
    clear_caches_locked(r);
    log_message(
        LOG_INFO, "loader",
        "registered lifted module %s (index %u): %zu of %d functions, %d dynamic symbols, %d resume pads, "
        "unwind tables %s",
        m->name, m->index, static_cast<size_t>(result.functions), m->function_count, m->symbol_count,
        m->resume_count, m->unwind ? "yes" : "no");
    return result;
}

// Null means the index is out of range or no module has registered under it.
const ImportCache* import_cache_for(uint32_t index) {
    if (index >= kModuleIndexLimit) return nullptr;
    return registry().by_index[index].load(std::memory_order_acquire);
}

size_t registered_module_count() {
    return registry().count.load(std::memory_order_acquire);
}

// Here i is the position in order of registration, not the module index that import_cache_for
// takes.
const ImportCache* registered_module(size_t i) {
    Registry& r = registry();
    if (i >= r.count.load(std::memory_order_acquire)) return nullptr;
    return r.list[i].load(std::memory_order_acquire);
}

// Takes the registry mutex, which is not recursive, so code already holding it must call
// clear_caches_locked instead.
void drop_import_caches() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    clear_caches_locked(r);
}

const char* runtime_abi_string() {
    // The version is plain text here, not built from kRuntimeAbiVersion, so the two have to be
    // changed together.
    return "recomp/include/velorecomp/ctx, ABI version 3";
}

} // namespace zelk
