// Writes a ".nup" package of one title for the page tests, its entries
// compressed by the zstd command: nup_pack_tool OUT EXEFS_DIR ROMFS_DIR.
#include <fstream>
#include <iostream>

#include "fs/nup_builder.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: nup_pack_tool OUT EXEFS_DIR ROMFS_DIR\n";
        return 2;
    }
    nupb::TreePacker packer(true);
    const std::string bytes = packer.pack({{0, argv[2], argv[3]}});
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << bytes;
    return out ? 0 : 1;
}
