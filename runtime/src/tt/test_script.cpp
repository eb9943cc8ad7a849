// Stand-ins of the script runner's loaders: they read the files and report what fails.
#include "tt/test_script.h"

#include "core/game_glue.h"
#include "core/title_profile.h"
#include "tt/game_probes.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zelk::tt {
namespace {

bool read_text(const std::string& path, std::string& out, std::string& reason) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        reason = std::string(std::strerror(errno ? errno : ENOENT));
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

} // namespace

std::atomic<uint64_t>& harness_game_base() {
    static std::atomic<uint64_t> base{0};
    return base;
}

std::atomic<uint32_t>& svc_frame_divisor() {
    static std::atomic<uint32_t> divisor{0};
    return divisor;
}

bool game_has_frame_hook() {
    const GameGlueOps* glue = title_profile().glue;
    const GameProbes* probes = title_profile().probes;
    return (glue && glue->frame_update_offset != 0) || (probes && probes->install_frame_hook);
}

bool load_regions_file(const std::string& path, std::string& reason) {
    std::string text;
    if (!read_text(path, text, reason)) {
        reason = "cannot read " + path + ": " + reason;
        return false;
    }
    return true;
}

bool parse_test_script(const std::string& path, bool with_regions, size_t& steps, std::string& reason) {
    (void)with_regions;
    std::string text;
    if (!read_text(path, text, reason)) {
        reason = "cannot read the script " + path + ": " + reason;
        return false;
    }
    steps = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        size_t b = line.find_first_not_of(" \t\r");
        if (b != std::string::npos && line[b] != '#') ++steps;
    }
    return true;
}

} // namespace zelk::tt
