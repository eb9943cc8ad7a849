/*
 * Turns a guest context into a printed list of return addresses by unwinding one frame at a time.
 * Each round finds the module and then the unwind entry that cover the return address, writes a
 * line, and lets unwind_guest_frame replace the register set with the caller's, which feeds the
 * next round. The code keeps no state between calls; a caller that prints several chains can pass
 * one module list to all of them.
 */
#include "guest/guest_call_chain.h"

#include "guest/lifted_module.h"
#include "guest/memory_regions.h"
#include "guest/module_loader.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace zelk {
namespace {

constexpr uint8_t kSpRegister = 31;
constexpr uint8_t kFirstD = 72; // DWARF's number of D8 (V8)

const LiftedUnwindEntry* entries_of(const LiftedModule& m, size_t* count) {
    if (!m.unwind || !m.unwind->fdes || m.unwind->fde_count <= 0) return *count = 0, nullptr;
    *count = static_cast<size_t>(m.unwind->fde_count);
    return static_cast<const LiftedUnwindEntry*>(m.unwind->fdes);
}

const LiftedModule* module_in(const std::vector<const LiftedModule*>& modules, uint64_t address) {
    for (const LiftedModule* m : modules)
        if (m && address >= m->base && address < m->text_end) return m;
    return nullptr;
}

bool load_guest_word(uint64_t address, uint64_t* value) {
    if (!mem::guest_range_mapped(address, sizeof *value)) return false;
    std::memcpy(value, reinterpret_cast<const void*>(address), sizeof *value);
    return true;
}

std::string describe_guest_frame(const LiftedModule* module, const LiftedUnwindEntry* entry,
                                 uint64_t address) {
    std::string text = describe_address(address);
    char buf[160];
    // A bare number is replaced by module and offset: base 0x7100000000 and address 0x7100001233
    // give the module name and +0x1233.
    if (module && text.starts_with("0x")) {
        std::snprintf(buf, sizeof buf, "%s+0x%" PRIx64, module->name, address - module->base);
        text = buf;
    }
    if (entry && text.find('(') == std::string::npos) {
        std::snprintf(buf, sizeof buf, " [function 0x%" PRIx64 "]", entry->start);
        text += buf;
    }
    return text;
}

} // namespace

std::vector<const LiftedModule*> list_lifted_modules() {
    std::vector<const LiftedModule*> out;
    const size_t n = registered_module_count();
    for (size_t i = 0; i < n; ++i)
        if (const ImportCache* c = registered_module(i); c && c->module) out.push_back(c->module);
    return out;
}

const LiftedModule* find_lifted_module(uint64_t guest_address) {
    return module_in(list_lifted_modules(), guest_address);
}

// Binary search that needs the entries sorted by start. With starts 0x100, 0x200 and 0x300,
// address 0x250 ends at lo = 2 and picks entry 1; the end test then rejects an address in a gap
// between functions.
const LiftedUnwindEntry* find_unwind_entry(const LiftedModule& module, uint64_t guest_address) {
    size_t count = 0;
    const LiftedUnwindEntry* e = entries_of(module, &count);
    size_t lo = 0, hi = count; // the last entry whose start is not above the address
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (e[mid].start <= guest_address)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == 0 || guest_address >= e[lo - 1].end) return nullptr;
    return &e[lo - 1];
}

bool unwind_guest_frame(const LiftedUnwindEntry& entry, GuestUnwindRegs& regs) {
    // A return address points past the call, which may be the function's last instruction; pc - 1
    // stays inside the call and so selects the row in force there.
    const uint64_t at = regs.pc - 1;
    if (entry.row_count == 0 || !entry.rows) return false;
    const LiftedUnwindRow* rows = entry.rows + entry.first_row;
    if (rows[0].address > at) return false;
    const LiftedUnwindRow* row = rows;
    for (uint32_t i = 1; i < entry.row_count && rows[i].address <= at; ++i)
        row = &rows[i];
    if (row->cfa_register > kSpRegister) return false;
    const uint64_t base = row->cfa_register == kSpRegister ? regs.sp : regs.x[row->cfa_register];
    // Computed before the restores below, because they may overwrite the base register itself. The
    // cast through int64_t lets a negative offset subtract.
    const uint64_t cfa = base + static_cast<uint64_t>(static_cast<int64_t>(row->cfa_offset));
    if (row->save_count && !entry.saves) return false;
    for (uint32_t i = 0; i < row->save_count; ++i) {
        const LiftedUnwindSave& s = entry.saves[row->first_save + i];
        // Maps DWARF numbers to slots: 0 to 30 are X registers, 72 to 79 are D8 to D15, so 74 is
        // d[2]. Other registers are skipped.
        uint64_t* target = s.reg <= 30                               ? &regs.x[s.reg]
                           : s.reg >= kFirstD && s.reg < kFirstD + 8 ? &regs.d[s.reg - kFirstD]
                                                                     : nullptr;
        if (!target) continue;
        if (!load_guest_word(cfa + static_cast<uint64_t>(static_cast<int64_t>(s.offset)), target))
            return false;
    }
    regs.sp = cfa;
    // Must follow the restores: X30 now holds the caller's return address, or its old value if the
    // row saved none.
    regs.pc = regs.x[30];
    return true;
}

std::string guest_call_chain(const GuestContext& ctx, size_t max_frames,
                             const std::vector<const LiftedModule*>& modules) {
    GuestUnwindRegs regs;
    // The chain starts at X30, so the first line is where that register returns to, not the
    // running function's own position.
    regs.pc = ctx.x[30];
    regs.sp = ctx.sp;
    std::memcpy(regs.x, ctx.x, sizeof regs.x);
    // Only the low halves of V8 to V15 are preserved across calls, so they are what unwinding can
    // restore.
    for (int i = 0; i < 8; ++i)
        regs.d[i] = ctx.v[8 + i].lo;
    std::string text;
    char line[64];
    // A zero return address ends the chain without an end line; max_frames also stops a chain that
    // loops.
    for (size_t n = 0; n < max_frames && regs.pc != 0; ++n) {
        const uint64_t pc = regs.pc;
        const LiftedModule* module = module_in(modules, pc - 1);
        const LiftedUnwindEntry* entry = module ? find_unwind_entry(*module, pc - 1) : nullptr;
        std::snprintf(line, sizeof line, "  #%zu 0x%" PRIx64 " ", n, pc);
        text += line;
        text += describe_guest_frame(module, entry, pc - 1);
        text += '\n';
        if (!entry || !unwind_guest_frame(*entry, regs)) {
            std::snprintf(line, sizeof line, "  (end: no unwind information for 0x%" PRIx64 ")\n", pc);
            text += line;
            break;
        }
    }
    return text;
}

std::string guest_call_chain(const GuestContext& ctx, size_t max_frames) {
    return guest_call_chain(ctx, max_frames, list_lifted_modules());
}

} // namespace zelk
