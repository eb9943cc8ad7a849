#pragma once
// The merged RomFS tree: the game's files (a folder or a ".nup" package) with the enabled
// mods' romfs folders laid over them, first mod winning. Scanning reads folder listings only;
// no file is opened and no file edit is looked up, so it may run ahead at start-up.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "services/fs/nup_reader.h"

namespace zelk::services::fs {

// Where a file's bytes come from.
struct RomfsSource {
    enum Kind : uint8_t { Host, Nup, Memory } kind = Host;
    std::filesystem::path host;
    std::shared_ptr<NupPackage> package;
    uint32_t nup_file = 0;
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    uint64_t size = 0;
    int origin = -1; // -1 the game, else the mod's index in priority order
};

struct RomfsFileNode {
    std::string name;
    uint32_t parent = 0;
    RomfsSource source;
};

struct RomfsDirNode {
    std::string name;
    uint32_t parent = 0;
    std::vector<uint32_t> dirs, files;
    std::unordered_map<std::string, uint32_t> dir_by_name, file_by_name;
    std::unordered_map<std::string, uint32_t> dir_by_folded, file_by_folded; // ASCII lower case
};

// Deeper host folders are left out: no game nests anywhere near this, and each level costs
// every later lookup below it.
inline constexpr size_t kMaxRomfsDepth = 64;
// The files and folders one mod may bring; a mod with more is left out whole (far above
// what any mod holds, far below what would exhaust memory).
inline constexpr size_t kMaxModEntries = 262144;

struct RomfsSources {
    std::filesystem::path game;                   // folder or ".nup" file
    std::vector<std::filesystem::path> mod_romfs; // priority order: the first wins
    std::vector<std::string> mod_names;
    bool exact_case = false; // mods' names must match the game's exactly
    int threads = 4;
    size_t max_mod_entries = kMaxModEntries;
};

struct RomfsTree {
    bool ok = false;
    std::string error;
    std::vector<RomfsDirNode> dirs; // dirs[0] is the root
    std::vector<RomfsFileNode> files;
    size_t game_files = 0;
    size_t mod_files_replacing = 0, mod_files_added = 0, skipped_links = 0;
    size_t mods_left_out = 0;                       // over max_mod_entries
    std::string path_of_file(uint32_t index) const; // "/a/b.bin"
};

RomfsTree scan_romfs_tree(const RomfsSources& sources);

} // namespace zelk::services::fs
