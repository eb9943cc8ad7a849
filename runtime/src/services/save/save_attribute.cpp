/*
 * Decodes a save attribute from its fixed byte layout and turns it into a relative folder path.
 * The path depends on the decoded fields alone, so changing a type name or the order of the parts
 * would make existing saves be looked for elsewhere.
 */
#include "services/save/save_attribute.h"
#include "core/byte_order.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace zelk::services {

namespace {

constexpr std::array<const char*, 7> kTypeNames = {"system",    "account", "bcat",       "device",
                                                   "temporary", "cache",   "system-bcat"};

std::string hex16(uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

} // namespace

SaveAttribute parse_save_attribute(const uint8_t bytes[64]) {
    SaveAttribute a;
    a.program_id = load_le64(bytes);
    a.user_id[0] = load_le64(bytes + 8);
    a.user_id[1] = load_le64(bytes + 16);
    a.save_data_id = load_le64(bytes + 24);
    a.type = static_cast<SaveDataType>(bytes[32]);
    a.rank = bytes[33];
    // Bytes 0x02, 0x01 give 0x0102, which is 258.
    a.index = static_cast<uint16_t>(bytes[34] | (bytes[35] << 8));
    return a;
}

std::string save_type_name(SaveDataType type) {
    const auto i = static_cast<size_t>(type);
    if (i < kTypeNames.size()) return kTypeNames[i];
    return "type-" + std::to_string(i);
}

// rank takes no part, so attributes that differ in it alone share a folder. A device save with
// program id 0x100 and index 2 gives "0000000000000100/device-2".
std::filesystem::path save_volume_relative_path(const SaveAttribute& a) {
    std::string name = save_type_name(a.type);
    if (a.type == SaveDataType::Account && (a.user_id[0] || a.user_id[1]))
        name += "-" + hex16(a.user_id[0]) + hex16(a.user_id[1]);
    if (a.save_data_id) name += "-" + hex16(a.save_data_id);
    if (a.index) name += "-" + std::to_string(a.index);
    return std::filesystem::path(hex16(a.program_id)) / name;
}

} // namespace zelk::services
