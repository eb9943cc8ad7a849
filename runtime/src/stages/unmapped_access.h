#pragma once
// Unmapped guest accesses: the reserve and handler that absorb stray guest reads and writes.
// Kept here until the guest binding brings it into its own folder.
namespace zelk {

// Once; a second call does nothing.
void setup_unmapped_access();

} // namespace zelk
