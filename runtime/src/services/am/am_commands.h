#pragma once
// Command bodies of the applet family that rest on the title record alone: the display
// version, the desired language and the preselected user's launch parameter.
#include "ipc/service.h"

#include <cstdint>
#include <vector>

namespace zelk {
struct TitleInfo;
}

namespace zelk::services {

// The language code text ("en-US") packed into a u64, bytes little-endian, zero-padded.
uint64_t language_code_value(int index);
// The configured language, or the lowest language the title supports when it lacks that one.
int desired_language_index(int language, uint32_t supported_mask);

// IApplicationFunctions "GetDesiredLanguage" (21) and "GetDisplayVersion" (23).
uint32_t push_desired_language(const TitleInfo& title, ipc::Response& response);
uint32_t push_display_version(const TitleInfo& title, ipc::Response& response);
uint32_t get_desired_language(ipc::Request& request, ipc::Response& response);
uint32_t get_display_version(ipc::Request& request, ipc::Response& response);

// The 0x88-byte launch parameter that preselects the title's user.
std::vector<uint8_t> user_launch_parameter(const TitleInfo& title);

} // namespace zelk::services
