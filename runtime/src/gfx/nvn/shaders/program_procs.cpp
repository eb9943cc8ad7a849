// The program and program builder entry points: a program is made over the game's struct and
// its stages are loaded from the shader cache (program_stages); the builder is plain fields.
#include "gfx/nvn/shaders/program_procs.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "core/log.h"
#include "core/metrics.h"
#include "gfx/nvn/api/guest_fields.h"
#include "gfx/nvn/api/nvn_program.h"
#include "gfx/nvn/api/nvn_shell.h"
#include "gfx/nvn/shaders/code_key.h"
#include "gfx/nvn/shaders/program_stages.h"
#include "gfx/nvn/shaders/shader_cache.h"

namespace zelk::nvn {

// True only the first time a text is passed in the process, since insert reports whether the text
// was new. The warnings here share this one set, so block names and fixed texts such as "null" or
// "stages-outside" must stay distinct, or one would silence the other.
bool first_use(const std::string& text) {
    static std::mutex lock;
    static std::set<std::string> seen;
    std::lock_guard<std::mutex> g(lock);
    return seen.insert(text).second;
}

// Names a block by the key of its code bytes, which needs a non-zero size from the control data
// and a readable range of that size. The tests run in that order because code_key reads the bytes
// directly; if one fails, the control address stands in as the name.
std::string shader_block_name(uint64_t code, uint64_t control) {
    uint32_t size = checked_code_size(control);
    if (code && size && guest_bytes_readable(code, size))
        return code_key(reinterpret_cast<const void*>(code), size);
    char text[40];
    std::snprintf(text, sizeof text, "control@%p", reinterpret_cast<void*>(control));
    return text;
}

// Warns once per block name, so a game that retries the same untranslated shader logs one line.
// Stages lacking either address have no usable name and share the single "null" warning.
void warn_stage_unlinked(uint64_t code, uint64_t control) {
    if (code && control) {
        std::string name = shader_block_name(code, control);
        if (first_use(name))
            log_message(LOG_WARN, "nvn",
                        "nvnProgramSetShaders: no translated shader for block %s; program not linked",
                        name.c_str());
    } else if (first_use("null")) {
        log_message(LOG_WARN, "nvn",
                    "nvnProgramSetShaders: a stage has no code or control address; program not linked");
    }
}

// The game's stage array when all count entries lie in guest memory, else null (the program is
// then left unlinked: set_program_shaders refuses a count without stages).
const uint8_t* guest_stages(uint64_t address, int32_t count, uint64_t entry_bytes) {
    // guest_bytes_readable: the shader code's own check of guest memory (guest_array's rule).
    if (count <= 0 || (uint64_t(count) <= UINT64_MAX / entry_bytes &&
                       guest_bytes_readable(address, uint64_t(count) * entry_bytes)))
        return reinterpret_cast<const uint8_t*>(address);
    // Reached only with a positive count whose byte length would overflow 64 bits or whose range
    // is not readable. A null address gets no log line here; it still yields null.
    if (address && first_use("stages-outside"))
        log_message(LOG_WARN, "nvn",
                    "nvnProgramSetShaders: the %d stage entries at 0x%llx are not guest memory; program not "
                    "linked",
                    count, static_cast<unsigned long long>(address));
    return nullptr;
}

bool set_program_shaders_ext(uint64_t program, int32_t count, uint64_t stages_address) {
    // The unsigned cast rejects negative counts as well: -1 becomes 4294967295. Zero passes, and
    // the limit of 6 keeps the copy below inside the stages array.
    if (uint32_t(count) > 6) {
        log_message(LOG_WARN, "nvn", "nvnProgramSetShadersExt: %d stages (at most 6)", count);
        return false;
    }
    // 24-byte entries: the first 16 bytes are the code and control addresses.
    const uint8_t* array = guest_stages(stages_address, count, 24);
    StageAddresses stages[6];
    // Repacks the wider entries into the layout set_program_shaders takes: entry 2 is read from
    // byte 48, and the bytes after its two addresses are skipped. A refused array copies nothing
    // and is passed on as null.
    for (int i = 0; array && i < count; ++i)
        std::memcpy(&stages[i], array + 24 * i, sizeof(StageAddresses));
    return set_program_shaders(program, count, array ? stages : nullptr);
}

namespace {

using PB = ProgramBuilderOffsets;

// One gauge shared by initialize and finalize, constructed on first use.
GaugeCounter& program_gauge() {
    static GaugeCounter g("nvn.programs");
    return g;
}

// A new Program over the struct; the gauge counts structs, so a struct initialised again stays one.
bool initialize_program(uint64_t program) {
    if (!program) return false;
    // Must be read before attach_obj, after which the struct has a Program in either case. Two
    // initialisations followed by one finalize move the gauge by +1, 0 and -1, back to where it
    // began.
    const bool was_live = handle_obj<Program>(program) != nullptr;
    attach_obj(program, new Program());
    if (!was_live) program_gauge().add(1);
    return true;
}

// Both subroutine paths share one text: only the first warning of a run is written.
void warn_subroutines(const char* entry_point) {
    if (first_use("subroutine-linkage"))
        log_message(LOG_WARN, "nvn", "%s: subroutines are not supported; the linkage is ignored",
                    entry_point);
}

void program_initialize(GuestContext* c) {
    ret_bool(c, initialize_program(c->x[0]));
}

void program_finalize(GuestContext* c) {
    // A struct without a Program returns before the gauge is lowered, so finalizing one that was
    // never initialised does not upset the count.
    if (!handle_obj<Program>(c->x[0])) return;
    program_gauge().sub(1);
    detach_obj(c->x[0]);
}

// Entries here already have the StageAddresses layout, so the game's array is handed over in
// place, without the copy the 24-byte form needs.
void program_set_shaders(GuestContext* c) {
    const int32_t count = int32_t(arg_i(c, 1));
    ret_bool(c, set_program_shaders(c->x[0], count,
                                    reinterpret_cast<const StageAddresses*>(
                                        guest_stages(c->x[2], count, sizeof(StageAddresses)))));
}

void program_set_shaders_ext(GuestContext* c) {
    ret_bool(c, set_program_shaders_ext(c->x[0], int32_t(arg_i(c, 1)), c->x[2]));
}

void program_initialize_from_builder(GuestContext* c) {
    const uint64_t program = c->x[0], builder = c->x[1];
    if (!program || !builder) return ret_bool(c, false);
    // The result can be ignored, as a null program is its only failure and was refused above. The
    // Program is attached before linking, so it exists even when the stages are refused and false
    // is returned; subroutine linkage only warns and does not change the result.
    initialize_program(program);
    if (field<int32_t>(builder, PB::linkage_count) > 0) warn_subroutines("nvnProgramInitializeFromBuilder");
    const int32_t count = field<int32_t>(builder, PB::stage_count);
    ret_bool(c,
             set_program_shaders(program, count,
                                 reinterpret_cast<const StageAddresses*>(guest_stages(
                                     field<uint64_t>(builder, PB::stages), count, sizeof(StageAddresses)))));
}

// Fails only when the struct has no Program; otherwise it reports success although the linkage is
// dropped.
void program_set_subroutine_linkage(GuestContext* c) {
    if (!handle_obj<Program>(c->x[0])) return ret_bool(c, false);
    warn_subroutines("nvnProgramSetSubroutineLinkage");
    ret_bool(c, true);
}

void program_set_debug_label(GuestContext* c) {
    // A null label is stored as an empty one.
    if (Program* p = handle_obj<Program>(c->x[0]))
        p->label = c->x[1] ? reinterpret_cast<const char*>(c->x[1]) : "";
}

void program_get_subtile_size(GuestContext* c) {
    put_out<int32_t>(c->x[1], 0);
    put_out<int32_t>(c->x[2], 0);
    ret_x(c, 0);
}

// Zeroes the whole builder, so one left at its defaults has a stage count of 0 and a null stage
// array.
void builder_defaults(GuestContext* c) {
    if (c->x[0]) std::memset(reinterpret_cast<void*>(c->x[0]), 0, PB::size);
}
// Serves both the stage list and the subroutine linkage. Only the count and the array's address
// are stored, not the entries, so the game must keep the array in place until the program is
// initialised from the builder. The stage array's range is checked only then, by guest_stages.
template <uint64_t CountOff, uint64_t ArrayOff> void builder_set_list(GuestContext* c) {
    if (!c->x[0]) return;
    put_field<uint32_t>(c->x[0], CountOff, arg_i(c, 1));
    put_field<uint64_t>(c->x[0], ArrayOff, c->x[2]);
}

// Setters and getters name the same builder offsets, so a getter returns what the game last
// stored, unchecked.
constexpr NvnExtraImpl kProgramExtras[] = {
    {"nvnProgramInitializeFromBuilder", entry<program_initialize_from_builder>},
    {"nvnProgramBuilderSetDefaults", entry<builder_defaults>},
    {"nvnProgramBuilderSetDevice", entry<set_field<uint64_t, PB::device>>},
    {"nvnProgramBuilderGetDevice", entry<get_field<uint64_t, PB::device>>},
    {"nvnProgramBuilderSetShaders", entry<builder_set_list<PB::stage_count, PB::stages>>},
    {"nvnProgramBuilderGetShaders", entry<get_field<uint64_t, PB::stages>>},
    {"nvnProgramBuilderGetShaderCount", entry<get_field<int32_t, PB::stage_count>>},
    {"nvnProgramBuilderSetSampleShading", entry<set_field<int32_t, PB::sample_shading>>},
    {"nvnProgramBuilderGetSampleShading", entry<get_field<int32_t, PB::sample_shading>>},
    {"nvnProgramBuilderSetSubroutineLinkage", entry<builder_set_list<PB::linkage_count, PB::linkage>>},
    {"nvnProgramBuilderGetSubroutineLinkage", entry<get_field<uint64_t, PB::linkage>>},
    {"nvnProgramBuilderGetSubroutineLinkageCount", entry<get_field<int32_t, PB::linkage_count>>},
};

// Setting sample shading on a program goes to the no-op, while the builder's setter above does
// store its value.
constexpr NvnProcImpl kProgramProcs[] = {
    {"nvnProgramInitialize", entry<program_initialize>, 'i', "pp"},
    {"nvnProgramFinalize", entry<program_finalize>, 'v', "p"},
    {"nvnProgramSetDebugLabel", entry<program_set_debug_label>, 'v', "pp"},
    {"nvnProgramSetShaders", entry<program_set_shaders>, 'i', "pip"},
    {"nvnProgramSetShadersExt", entry<program_set_shaders_ext>, '?', "?"},
    {"nvnProgramSetSubroutineLinkage", entry<program_set_subroutine_linkage>, 'i', "pip"},
    {"nvnProgramGetSubtileSize", entry<program_get_subtile_size>, '?', "?"},
    {"nvnProgramSetSampleShading", nvn_noop_proc, '?', "?"},
};
} // namespace

void register_program_procs() {
    register_nvn_batch(kProgramProcs);
    register_nvn_extras(kProgramExtras);
}

} // namespace zelk::nvn
