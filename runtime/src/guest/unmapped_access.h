#pragma once
// Unmapped guest accesses: the reserve and handler that absorb stray guest reads and writes.
//  
namespace zelk {

// Once; a second call does nothing.
void setup_unmapped_access();

} // namespace zelk
