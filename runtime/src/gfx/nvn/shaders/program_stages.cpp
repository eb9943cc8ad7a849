/*
 * Turns the code and control addresses of a program's stages into records from the shader cache,
 * stores them in fixed slots of the program and tells the pipeline side when the program links.
 * set_program_shaders clears the old state first, then tries each entry even after one has failed,
 * so one bad stage does not hide the others. The link hooks start as counting ones whose GPU check
 * answers false, so the other three are not reached from here until set_program_link_hooks
 * replaces them.
 */
#include "gfx/nvn/shaders/program_stages.h"

#include <atomic>
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/api/nvn_program.h"
#include "gfx/nvn/shaders/program_procs.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/shaders/shader_modules.h"

namespace zelk::nvn {

namespace {
// Indexed by stage code: code 3 lands in slot 5, the one handed to the compute prebuild, and code
// 0 has no slot.
constexpr int kSlotOfStage[7] = {-1, 0, 1, 5, 2, 3, 4};
// The calls are counted; a compute shader gets its plain module ahead as its pipeline would.
// The prewarm and the GPU check are the pipelines' and the GPU context's, set when they come up:
// until then no GPU side runs and nothing is prewarmed.
std::atomic<uint64_t> g_link_calls[4];
ProgramLinkHooks counting_hooks() {
    ProgramLinkHooks h;
    h.compute_prebuild = [](const ShaderInfo* s) {
        g_link_calls[0].fetch_add(1);
        module_for(s);
    };
    h.prewarm_program_pipelines = [](const ShaderInfo* const*) {
        g_link_calls[1].fetch_add(1);
        return false;
    };
    h.queue_program_parts = [](const ShaderInfo* const*, bool) { g_link_calls[2].fetch_add(1); };
    h.gpu_running = [] {
        g_link_calls[3].fetch_add(1);
        return false;
    };
    return h;
}
ProgramLinkHooks g_link_hooks = counting_hooks();

// missing_blocks is a fixed array that set_program_shaders zeroes, so leaving its last byte alone
// keeps it terminated. Names are joined with commas, and what does not fit is cut off.
void append_missing(Program& p, const std::string& name) {
    size_t used = std::strlen(p.missing_blocks);
    std::string add = used ? "," + name : name;
    size_t room = sizeof p.missing_blocks - 1 - used;
    std::memcpy(p.missing_blocks + used, add.data(), std::min(room, add.size()));
}
} // namespace

int stage_slot(uint8_t stage_code) {
    return stage_code <= 6 ? kSlotOfStage[stage_code] : -1;
}
void set_program_link_hooks(const ProgramLinkHooks& hooks) {
    g_link_hooks = hooks;
}
ProgramLinkHooks program_link_hooks() {
    return g_link_hooks;
}
uint64_t program_link_calls(int which) {
    return which >= 0 && which < 4 ? g_link_calls[which].load() : 0;
}

bool set_program_shaders(uint64_t program, int32_t count, const StageAddresses* stages) {
    Program* p = handle_obj<Program>(program);
    if (!p) return false;
    // The old shaders go before the arguments are checked, so a call that fails still leaves the
    // program unlinked and under a new generation.
    std::memset(p->stage_shaders, 0, sizeof p->stage_shaders);
    std::memset(p->stage_keys, 0, sizeof p->stage_keys);
    std::memset(p->missing_blocks, 0, sizeof p->missing_blocks);
    ++p->shaders_generation;
    p->linked = 0;
    p->pipeline_flag.store(0);
    if (count > 0 && !stages) return false;
    // A count of zero or less skips the loop, so the program links with no stage set.
    bool linked = true, null_stage = false;
    for (int32_t i = 0; i < count; ++i) {
        const StageAddresses& s = stages[i];
        if (!s.code || !s.control) {
            warn_stage_unlinked(s.code, s.control);
            null_stage = true;
            linked = false;
            continue;
        }
        ShaderInfo* record = load_shader(shader_cache_instance(), s.code, s.control);
        if (!record) {
            warn_stage_unlinked(s.code, s.control);
            append_missing(*p, shader_block_name(s.code, s.control));
            linked = false;
            continue;
        }
        int slot = stage_slot(record->stage);
        if (slot < 0) {
            if (first_use("stage:" + record->key))
                log_message(
                    LOG_WARN, "nvn",
                    "nvnProgramSetShaders: block %s is a stage the back end does not run; program not linked",
                    record->key.c_str());
            linked = false;
            continue;
        }
        p->stage_shaders[slot] = record;
        p->stage_keys[slot] = key_number(record->key);
    }
    p->linked = linked;
    if (linked && g_link_hooks.gpu_running && g_link_hooks.gpu_running()) {
        if (p->stage_shaders[5] && g_link_hooks.compute_prebuild)
            g_link_hooks.compute_prebuild(p->stage_shaders[5]);
        bool queued = g_link_hooks.prewarm_program_pipelines &&
                      g_link_hooks.prewarm_program_pipelines(p->stage_shaders);
        if (g_link_hooks.queue_program_parts) g_link_hooks.queue_program_parts(p->stage_shaders, queued);
    }
    if (linked) return true;
    // The caller can be told true while p->linked is 0: with accept_unlinked on, a stage that
    // failed to load or has no slot is tolerated, but a null address is not. The setting is read
    // once, at the first program that gets here unlinked.
    static const bool accept_unlinked = get_bool("nvn", "accept_unlinked", true);
    return accept_unlinked ? !null_stage : false;
}

} // namespace zelk::nvn
