/*
 * Turns fields of the title record into the byte layouts that applet commands return. The push
 * functions take the record as a parameter; the get functions are the command handlers that pass
 * title_info() to them.
 */
#include "services/am/am_commands.h"

#include "guest/title_info.h"

#include <algorithm>
#include <cstring>

namespace zelk::services {

namespace {
constexpr uint32_t kLaunchParameterMagic = 0xC79497CA;
constexpr size_t kLaunchParameterBytes = 0x88;
constexpr uint32_t kAllLanguages = (1u << kLanguageCount) - 1;
} // namespace

uint64_t language_code_value(int index) {
    const char* code = language_code_name(index);
    uint64_t value = 0;
    // The first character lands in the lowest byte: "en-US" becomes 0x53552D6E65. The cast to
    // uint8_t stops a negative char from spreading sign bits into the higher bytes.
    for (size_t i = 0; i < 8 && code[i]; ++i)
        value |= static_cast<uint64_t>(static_cast<uint8_t>(code[i])) << (8 * i);
    return value;
}

int desired_language_index(int language, uint32_t supported_mask) {
    uint32_t known = supported_mask & kAllLanguages;
    // With no known language in the mask the configured one stands. This return also guarantees
    // the loop below a set bit to find: for language 0 and mask 0b110 it stops at 1.
    if (supported_mask == 0 || known == 0) return language;
    if (language >= 0 && language < kLanguageCount && (supported_mask >> language) & 1) return language;
    int lowest = 0;
    while (!((known >> lowest) & 1))
        ++lowest;
    return lowest;
}

uint32_t push_desired_language(const TitleInfo& title, ipc::Response& response) {
    response.push_u64(language_code_value(desired_language_index(title.language, title.supported_languages)));
    return 0;
}

uint32_t push_display_version(const TitleInfo& title, ipc::Response& response) {
    char text[16] = {};
    // At most 15 bytes are copied, so the 16-byte text keeps a closing NUL.
    std::memcpy(text, title.display_version.data(), std::min<size_t>(title.display_version.size(), 15));
    response.push_bytes(text, sizeof text);
    return 0;
}

uint32_t get_desired_language(ipc::Request&, ipc::Response& response) {
    return push_desired_language(title_info(), response);
}

uint32_t get_display_version(ipc::Request&, ipc::Response& response) {
    return push_display_version(title_info(), response);
}

std::vector<uint8_t> user_launch_parameter(const TitleInfo& title) {
    std::vector<uint8_t> bytes(kLaunchParameterBytes, 0);
    const uint32_t head[2] = {kLaunchParameterMagic, 1};
    const uint64_t user[2] = {title.uid_high, title.uid_low};
    std::memcpy(bytes.data(), head, sizeof head);
    std::memcpy(bytes.data() + 8, user, sizeof user);
    return bytes;
}

} // namespace zelk::services
