/*
 * Guest entry points for NVN program objects, with the tables that register them. Each handler
 * takes its arguments from the guest registers, brings the stage list into the form of
 * StageAddresses and leaves the linking to set_program_shaders. The remaining helpers name a
 * shader block and warn about it once when a stage cannot be linked.
 */
#include "gfx/nvn/nvn_program.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "core/log.h"
#include "gfx/nvn/nvn_shell.h"
#include "gfx/nvn/shaders/program_stages.h"
#include "gfx/nvn/shaders/shader_cache.h"

namespace zelk::nvn::be {

// True the first time a text is seen in the process. All callers share one set, so their texts
// must differ from each other.
bool first_use(const std::string& text) {
    static std::mutex lock;
    static std::set<std::string> seen;
    std::lock_guard<std::mutex> g(lock);
    return seen.insert(text).second;
}

// The code is hashed only when its size is known and the bytes are readable; otherwise the control
// address serves as the name.
std::string shader_block_name(uint64_t code, uint64_t control) {
    uint32_t size = checked_code_size(control);
    if (code && size && guest_bytes_readable(code, size)) return code_key(reinterpret_cast<const void*>(code), size);
    char text[40];
    std::snprintf(text, sizeof text, "control@%p", reinterpret_cast<void*>(control));
    return text;
}

// Warns once per block name; stages that lack an address share the single key "null".
void warn_stage_unlinked(uint64_t code, uint64_t control) {
    if (code && control) {
        std::string name = shader_block_name(code, control);
        if (first_use(name))
            log_message(LOG_WARN, "nvn", "nvnProgramSetShaders: no translated shader for block %s; program not linked",
                        name.c_str());
    } else if (first_use("null")) {
        log_message(LOG_WARN, "nvn", "nvnProgramSetShaders: a stage has no code or control address; program not linked");
    }
}

bool set_program_shaders_ext(uint64_t program, int32_t count, uint64_t stages_address) {
    // The cast makes negative counts fail too: -1 becomes 0xFFFFFFFF. This bound keeps the loop
    // below inside stages[6].
    if (uint32_t(count) > 6) {
        log_message(LOG_WARN, "nvn", "nvnProgramSetShadersExt: %d stages (at most 6)", count);
        return false;
    }
    // 24-byte entries: the first 16 bytes are the code and control addresses.
    const uint8_t* array = reinterpret_cast<const uint8_t*>(stages_address);
    StageAddresses stages[6];
    // Drops the last 8 bytes of each entry, so entry 2 is read from offset 48. A null array copies
    // nothing and is passed on as null.
    for (int i = 0; array && i < count; ++i) std::memcpy(&stages[i], array + 24 * i, sizeof(StageAddresses));
    return set_program_shaders(program, count, array ? stages : nullptr);
}

namespace {
void program_initialize(GuestContext* c) {
    if (!c->x[0]) return ret_bool(c, false);
    attach_obj(c->x[0], new Program());
    ret_bool(c, true);
}

// A handle without a Program attached is left alone, so finalizing twice does no harm.
void program_finalize(GuestContext* c) {
    if (handle_obj<Program>(c->x[0])) detach_obj(c->x[0]);
}

void program_set_shaders(GuestContext* c) {
    ret_bool(c, set_program_shaders(c->x[0], int32_t(arg_i(c, 1)), reinterpret_cast<const StageAddresses*>(c->x[2])));
}

void program_set_shaders_ext(GuestContext* c) {
    ret_bool(c, set_program_shaders_ext(c->x[0], int32_t(arg_i(c, 1)), c->x[2]));
}

// Creates the program and sets its stages in one call. Both addresses are checked before
// attach_obj, so a null builder leaves no program behind.
void program_initialize_from_builder(GuestContext* c) {
    uint64_t program = c->x[0], builder = c->x[1];
    if (!program || !builder) return ret_bool(c, false);
    attach_obj(program, new Program());
    uint32_t linkage, count;
    uint64_t stages;
    // The fields are copied out of guest memory at fixed byte offsets: linkage count at 12, stage
    // count at 40, stage array at 48. The array is passed on as it is, in the layout
    // program_set_shaders takes, not the 24-byte one.
    std::memcpy(&linkage, reinterpret_cast<const void*>(builder + 12), 4);
    std::memcpy(&count, reinterpret_cast<const void*>(builder + 40), 4);
    std::memcpy(&stages, reinterpret_cast<const void*>(builder + 48), 8);
    if (int32_t(linkage) > 0 && first_use("nvnProgramInitializeFromBuilder: subroutines"))
        log_message(LOG_WARN, "nvn", "nvnProgramInitializeFromBuilder: subroutines are not supported; the linkage is ignored");
    ret_bool(c, set_program_shaders(program, int32_t(count), reinterpret_cast<const StageAddresses*>(stages)));
}

constexpr NvnExtraImpl kProgramExtras[] = {
    {"nvnProgramInitializeFromBuilder", entry<program_initialize_from_builder>},
};

constexpr NvnProcImpl kProgramProcs[] = {
    {"nvnProgramInitialize", entry<program_initialize>, 'i', "pp"},
    {"nvnProgramFinalize", entry<program_finalize>, 'v', "p"},
    {"nvnProgramSetDebugLabel", nvn_noop_proc, 'v', "pp"},
    {"nvnProgramSetShaders", entry<program_set_shaders>, 'i', "pip"},
    {"nvnProgramSetShadersExt", entry<program_set_shaders_ext>, '?', "?"},
};
} // namespace

void register_program_procs() {
    register_nvn_batch(kProgramProcs);
    register_nvn_extras(kProgramExtras);
}

} // namespace zelk::nvn::be
