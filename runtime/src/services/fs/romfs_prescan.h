#pragma once
// Reading the RomFS and the mods' romfs folders ahead of use ([fs] prescan).
namespace zelk::services::fs {

void start_romfs_prescan();

} // namespace zelk::services::fs
