/*
 * Joins the script parser and the runner: the parser fills one ScriptStep per command, and the
 * runner picks the code by kind and reads only the fields that kind uses.
 */
#pragma once
// The test script language: a text of steps (pad input, waits on frames, time, places and
// loads, warps, shots, checkpoints, assertions) parsed into ScriptStep records for the runner.
#include "tt/region_table.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zelk::tt {

// @end has no kind of its own; it is parsed as pass.
enum class StepKind : uint8_t {
    wait,
    press,
    hold,
    release,
    key,
    keydown,
    keyup,
    stick,
    mouse,
    frame,
    area,
    world,
    pos,
    igt,
    run,
    go_to,
    mash,
    mashuntil,
    assert_,
    timeout,
    sleep,
    at,
    origin,
    loaded,
    rate,
    warp,
    shot,
    hash,
    log,
    pass,
    fail,
    grant,
    give,
    call,
    objs,
    probe,
    rays,
    peek,
    poke,
    watch,
};

enum class CondField : uint8_t {
    none,
    area,
    world,
    frame,
    igt,
    health,
    px,
    py,
    pz,
    vx,
    vy,
    vz,
    speed,
    state,
    tod,
    prog
};
enum class CondOp : uint8_t { eq, ne, lt, le, gt, ge };

// The numeric fields change meaning with kind: a, b and c are x, y and z for pos, but x, z and
// radius for go_to.
struct ScriptStep {
    StepKind kind = StepKind::wait;
    int line = 0;
    std::string line_text;
    uint64_t buttons = 0;
    // -1 means "not given", after which the runner uses its own default; a timeout of 0 turns the
    // limit off.
    int64_t count = -1, timeout = -1;
    int32_t side = 0;
    double a = 0, b = 0, c = 0, d = 0;
    // guid is the area, or the single target; world is filled only by warp.
    Guid guid{}, world{};
    std::string id, id2;
    bool soft = false;
    std::string text;
    CondField field = CondField::none;
    CondOp op = CondOp::eq;
};

bool parse_buttons(const std::string& word, uint64_t& mask, std::string& error);
bool parse_script_line(const std::string& line, const std::vector<std::string>& words,
                       const RegionTable* regions, std::vector<ScriptStep>& steps, std::string& error);
bool parse_script(const std::string& text, const std::string& name, const RegionTable* regions,
                  std::vector<ScriptStep>& steps, std::string& error);
bool load_script_file(const std::string& path, const RegionTable* regions, std::vector<ScriptStep>& steps,
                      std::string& error);

} // namespace zelk::tt
