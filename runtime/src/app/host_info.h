#pragma once
// The host described for the log and the menus: the processor in one line, the power state,
// and whether the machine is a known handheld PC.
#include <cstdint>
#include <string>

#include "core/host_cpu.h"

namespace zelk {

namespace platform {
struct PowerState;
}

std::string power_report(const platform::PowerState& state);
std::string describe_power();

// Decides from [host] handheld, the SteamDeck variable and the board names; reason says why.
bool handheld_decision(const std::string& setting, const char* steamdeck_env, const std::string& product,
                       const std::string& family, std::string* reason);
bool is_handheld();

} // namespace zelk
