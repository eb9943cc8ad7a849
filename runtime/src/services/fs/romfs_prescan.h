#pragma once
// Reading the RomFS and the mods' romfs folders ahead of use ([fs] prescan, default on): a
// background thread lists the folders so the image is ready sooner when the game first opens
// its RomFS. Listing only: no file edit is looked up, so edits registered later still apply.
namespace zelk::services::fs {

void start_romfs_prescan();
// Waits for a started prescan to finish (tests and orderly shut-down); returns at once if none.
void wait_romfs_prescan();
// The end of the run's step: waits at most 10 s for a started prescan, so that its thread never
// runs on while the process ends.
void finish_romfs_prescan();

} // namespace zelk::services::fs
