#pragma once
// Virtual memory at fixed addresses: reserve, commit, decommit, release, protect and query.
// The host system neither reports a page's previous protection nor answers region queries,
// so this layer keeps a shadow record of every range it made: per page its state, protection
// and guard flag, per 64 KiB granule the allocation base. The record is read without locks,
// so fault handlers may query it.
#include <cstdint>

namespace zelk::platform {

enum class PageProt : uint8_t {
    none = 0,
    read = 1,
    read_write = 2,
    exec_read = 3,
    exec_read_write = 4,
};

enum class PageState : uint8_t {
    free = 0,      // nothing mapped there
    reserved = 1,  // ours, address space only
    committed = 2, // ours, backed
    foreign = 3,   // mapped by someone else (a library, the host heap)
};

enum class VmemError : int {
    none = 0,
    in_use = 1,    // the fixed range is taken
    misplaced = 2, // the system placed the mapping elsewhere
    invalid = 3,   // bad address, size or state
    system = 4,    // any other refusal; vmem_last_error gives the system's number
};

struct VmemRegion {
    uint64_t base = 0;            // first page of the run that holds the asked address
    uint64_t size = 0;            // bytes of pages with equal state, protection and allocation
    uint64_t allocation_base = 0; // start of the reservation; 0 when free or foreign
    PageState state = PageState::free;
    PageProt prot = PageProt::none;
    bool guard = false;
    bool shared = false; // a view of a shared memory section
};

inline constexpr uint64_t kPageSize = 0x1000;
inline constexpr uint64_t kAllocationGranule = 0x10000;
inline constexpr uint64_t kUserAddressEnd = 0x800000000000ull;

// Reserves [address, address + size) with no access at exactly that address (size rounded up
// to pages). Never placed elsewhere: a taken range answers in_use.
bool vmem_reserve(uint64_t address, uint64_t size, VmemError* error = nullptr);
// Releases the whole reservation that starts at address.
bool vmem_release(uint64_t address, VmemError* error = nullptr);
// Makes pages inside a reservation usable with the protection; fresh pages read zero.
// populate backs every page now (one system call instead of a fault per page).
bool vmem_commit(uint64_t address, uint64_t size, PageProt prot, VmemError* error = nullptr,
                 bool populate = false);
// Gives the backing of pages back and leaves them reserved with no access; a later commit
// reads zeros. Shared views lose the pages for every view of the section.
bool vmem_decommit(uint64_t address, uint64_t size, VmemError* error = nullptr);
// Changes the protection of committed pages; old (optional) is the first page's protection.
bool vmem_protect(uint64_t address, uint64_t size, PageProt prot, PageProt* old = nullptr,
                  VmemError* error = nullptr);
// Marks committed pages as guard pages (no access until the guard is cleared).
bool vmem_set_guard(uint64_t address, uint64_t size, bool guard);
// The run of equal pages holding address, scanning at most max_bytes forward (0: to the end
// of the record). Async-signal-safe.
bool vmem_query(uint64_t address, VmemRegion* out, uint64_t max_bytes = 0);
// The recorded protection of one page; false when the page is not ours. Async-signal-safe.
bool vmem_page_prot(uint64_t address, PageProt* prot, PageState* state = nullptr);
// The system's error number of the calling thread's last failure here.
unsigned long vmem_last_error();

// Asks the system to back the range with huge pages where it can (transparent huge pages in
// "madvise" mode here): one fault then commits 2 MiB. Private memory only.
bool vmem_prefer_huge_pages(uint64_t address, uint64_t size);

// Shared memory sections: an anonymous memory file whose pages several views can map.
int vmem_section_create(uint64_t size, const char* name);
void vmem_section_close(int section);
// Maps [offset, offset + size) of a section as a reserved view with no access; address 0
// lets the system choose. Returns the view address or 0.
uint64_t vmem_section_map(int section, uint64_t offset, uint64_t size, uint64_t address,
                          VmemError* error = nullptr);
uint64_t vmem_section_size(int section);
// Puts a view of [offset, offset + size) of a section over reserved (not committed) pages of
// one of our reservations, committed with the protection: both addresses then show the same
// bytes.
bool vmem_view_over(int section, uint64_t offset, uint64_t address, uint64_t size, PageProt prot,
                    VmemError* error = nullptr);
// Takes such a view away again: the pages return to reserved, and the section keeps its
// bytes (a decommit would punch them out for every view).
bool vmem_view_remove(uint64_t address, uint64_t size, VmemError* error = nullptr);

// Whether the pages of [address, address + size) are resident (for tests and reports).
bool vmem_resident(uint64_t address, uint64_t size, uint8_t* out_per_page);

} // namespace zelk::platform
