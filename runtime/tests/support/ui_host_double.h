#pragma once
// The menus' host for tests and benchmarks: play settings kept in memory, handed-over copies
// counted, an empty status and a fixed play-settings path.
#include "play/host_interfaces.h"

namespace qorn_test {

struct UiHostDouble : zelk::play::UiHost {
    zelk::hid::PlaySettings current;
    int applied = 0;
    zelk::hid::PlaySettings settings() override { return current; }
    void apply_settings(const zelk::hid::PlaySettings& s) override {
        current = s;
        ++applied;
    }
    void status(zelk::play::UiStatus* out) override { *out = zelk::play::UiStatus{}; }
    std::string settings_path() override { return "controls.ini"; }
};

} // namespace qorn_test
