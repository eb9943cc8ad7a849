/*
 * Turns the launcher's status records into JSON text for its page and answers whether the game is
 * busy. Each writer fills an ordered object, so the members keep the order of the assignments.
 */
#include "status_records.h"

#include <nlohmann/json.hpp>

namespace tervalis {
namespace {

using ojson = nlohmann::ordered_json;

std::string compact(const ojson& j) {
    // An indent of -1 gives a single line. The replace handler puts U+FFFD in place of invalid
    // UTF-8, where the default would throw.
    return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

} // namespace

std::string game_status_json(const GameStatus& s) {
    ojson files = ojson::array();
    for (const GameFile& f : s.files)
        files.push_back({{"name", f.name}, {"fresh", f.fresh}});
    ojson j;
    j["state"] = s.state;
    j["code"] = s.code ? ojson(*s.code) : ojson(nullptr);
    j["crashed"] = s.crashed;
    j["files"] = std::move(files);
    j["message"] = s.message;
    j["done"] = s.done;
    j["total"] = s.total;
    return compact(j);
}

std::string update_status_json(const UpdateStatus& s) {
    ojson j;
    j["state"] = s.state;
    j["phase"] = s.phase;
    j["done"] = s.done;
    j["total"] = s.total;
    j["message"] = s.message;
    j["version"] = s.version;
    j["rebuild"] = s.rebuild ? ojson(*s.rebuild) : ojson(nullptr);
    j["rebuild_reason"] = s.rebuild_reason;
    return compact(j);
}

std::string setup_status_json(const SetupStatus& s) {
    ojson j;
    j["state"] = s.state;
    j["step"] = s.step;
    j["done"] = s.done;
    j["total"] = s.total;
    j["message"] = s.message;
    return compact(j);
}

bool game_busy(const PlayState& play) {
    // One copy serves both comparisons. The answer can be outdated at once, so a start must still
    // go through claim.
    const GameStatus s = play.get();
    return s.state == "running" || s.state == "building";
}

} // namespace tervalis
