#pragma once
// The 64-byte save data attribute a game names its save data with, and the host folder of the
// save data it names under the save folder.
#include <cstdint>
#include <filesystem>
#include <string>

namespace zelk::services {

// Save data kinds by their console value.
enum class SaveDataType : uint8_t {
    System = 0,
    Account = 1,
    Bcat = 2,
    Device = 3,
    Temporary = 4,
    Cache = 5,
    SystemBcat = 6,
};

struct SaveAttribute {
    uint64_t program_id = 0;
    uint64_t user_id[2] = {0, 0};
    uint64_t save_data_id = 0;
    SaveDataType type = SaveDataType::Account;
    uint8_t rank = 0;
    uint16_t index = 0;
};

// Little-endian layout: program id at 0, user id at 8 (16 bytes), save data id at 24, type at
// 32, rank at 33, index at 34; the rest is padding.
SaveAttribute parse_save_attribute(const uint8_t bytes[64]);
// "account", "device", ... ("type-N" for a value outside the table).
std::string save_type_name(SaveDataType type);

// "<program id>/<type>[-<user id>][-<save data id>][-<index>]" with ids in lower-case hex
// (16 digits, 32 for the user id); parts that are 0 are left out, the user id is shown only for
// account saves. Stable: a save keeps its folder from run to run.
std::filesystem::path save_volume_relative_path(const SaveAttribute& attribute);

} // namespace zelk::services
