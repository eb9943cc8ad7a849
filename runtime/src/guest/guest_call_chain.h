#pragma once
// Guest call chains: the return addresses of a guest thread's callers, found through the unwind
// rows each lifted module carries (velorecomp/ctx). Every saved register is read from guest
// memory only after the memory map accepts its address, so a corrupt stack pointer ends the
// chain with its end line instead of faulting inside a report.
#include <velorecomp/ctx>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelk {

// The registers an unwind step reads and rewrites: pc, sp, X0..X30 and D8..D15.
struct GuestUnwindRegs {
    uint64_t pc = 0;
    uint64_t sp = 0;
    uint64_t x[31] = {};
    uint64_t d[8] = {};
};

// The registered lifted module whose [base, text_end) holds the address, or null.
const LiftedModule* find_lifted_module(uint64_t guest_address);
std::vector<const LiftedModule*> list_lifted_modules();

// The module's entry with start <= address < end, or null.
const LiftedUnwindEntry* find_unwind_entry(const LiftedModule& module, uint64_t guest_address);
// One step to the caller's frame for the frame whose return address is regs.pc; false (regs
// partly changed) when the entry has no row for pc - 1, the row's CFA register is not X0..SP,
// or a saved register lies outside mapped guest memory.
bool unwind_guest_frame(const LiftedUnwindEntry& entry, GuestUnwindRegs& regs);

// "  #<n> 0x<pc> <description>\n" per frame from X30 on, at most max_frames, ending with
// "  (end: no unwind information for 0x<pc>)\n" where the rows end. Over the registered
// modules, or over the given list.
std::string guest_call_chain(const GuestContext& ctx, size_t max_frames);
std::string guest_call_chain(const GuestContext& ctx, size_t max_frames,
                             const std::vector<const LiftedModule*>& modules);

} // namespace zelk
