// The executable's symbol table read from its own file (.symtab), demangled once at load and
// published as one immutable sorted table; modules from the loader, copied at the same time.
#include "diag/host_symbols.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "diag/link_map.h"
#include "platform/crash_signals.h"
#include "platform/module_list.h"

namespace zelk {
namespace {

// The ELF64 records read here (little-endian x86-64 files).
struct ElfHeader {
    // The fields of the three records follow the file layout without padding, 64, 64 and 24 bytes
    // in size, so file bytes are read straight into them.
    unsigned char ident[16];
    uint16_t type, machine;
    uint32_t version;
    uint64_t entry, phoff, shoff;
    uint32_t flags;
    uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct ElfSection {
    uint32_t name, type;
    uint64_t flags, addr, offset, size;
    uint32_t link, info;
    uint64_t addralign, entsize;
};
struct ElfSymbol {
    uint32_t name;
    unsigned char info, other;
    uint16_t shndx;
    uint64_t value, size;
};
constexpr uint32_t kShtSymtab = 2;
constexpr uint32_t kShtDynsym = 11;
constexpr unsigned char kSttFunc = 2;

// Names are kept as offsets, because pointers into the names string would go stale when it grows
// during the build.
struct Symbol {
    uint64_t address; // run-time address
    uint32_t name;    // offset into names
};
struct Module {
    uint64_t base, end;
    uint32_t name; // offset of the file name into names
};

struct Table {
    std::vector<Symbol> symbols;
    std::vector<Module> modules;
    std::string names;
};

// Lookups read this pointer without a lock, so a signal handler can use them; the path sits behind
// a mutex and is not part of that route.
std::atomic<const Table*> g_table{nullptr};
std::mutex g_path_mutex;
std::string g_path;

const char* base_name(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path.c_str() : path.c_str() + slash + 1;
}

std::string demangle(const char* name) {
    int status = 0;
    // The result is memory from malloc, so it is freed here after copying. A name that does not
    // demangle comes back as it is.
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || !d) return name;
    std::string out = d;
    free(d);
    return out;
}

bool read_at(std::ifstream& f, uint64_t offset, void* out, size_t size) {
    f.seekg(static_cast<std::streamoff>(offset));
    return static_cast<bool>(f.read(static_cast<char*>(out), static_cast<std::streamsize>(size)));
}

// The file's function symbols (.symtab, else .dynsym), at their run-time addresses.
bool read_symbols(const std::string& path, uint64_t bias, Table& t) {
    std::ifstream f(path, std::ios::binary);
    ElfHeader h;
    // The last two bytes compared ask for a 64-bit, little-endian file. The string is split
    // because E is a hex digit and would join the escape before it.
    if (!f || !read_at(f, 0, &h, sizeof h) ||
        memcmp(h.ident,
               "\x7f"
               "ELF\x02\x01",
               6) != 0)
        return false;
    if (h.shentsize != sizeof(ElfSection) || h.shnum == 0 || h.shnum > 4096) return false;
    std::vector<ElfSection> sections(h.shnum);
    if (!read_at(f, h.shoff, sections.data(), sections.size() * sizeof(ElfSection))) return false;
    const ElfSection* table = nullptr;
    for (const ElfSection& s : sections)
        if (s.type == kShtSymtab) table = &s;
    // A stripped file has no .symtab but may keep .dynsym, the table the dynamic loader uses.
    if (!table)
        for (const ElfSection& s : sections)
            if (s.type == kShtDynsym) table = &s;
    // link is the index of the string table holding the names. Both sizes are bounded at 1 GiB
    // before memory is reserved from them.
    if (!table || table->link >= h.shnum || table->size > (1u << 30)) return false;
    const ElfSection& strings = sections[table->link];
    if (strings.size > (1u << 30)) return false;
    std::vector<ElfSymbol> syms(table->size / sizeof(ElfSymbol));
    std::string names(strings.size, '\0');
    if (!read_at(f, table->offset, syms.data(), syms.size() * sizeof(ElfSymbol)) ||
        !read_at(f, strings.offset, names.data(), names.size()))
        return false;
    size_t before = t.symbols.size();
    for (const ElfSymbol& sym : syms) {
        // The low four bits of info are the symbol type. Section 0 marks a function defined in
        // some other module, which has no code address in this file.
        if ((sym.info & 0xf) != kSttFunc || sym.value == 0 || sym.shndx == 0 || sym.name >= names.size())
            continue;
        std::string name = demangle(names.c_str() + sym.name);
        t.symbols.push_back({bias + sym.value, static_cast<uint32_t>(t.names.size())});
        t.names.append(name).push_back('\0');
    }
    // The table gathers several files, so success means that this one added a symbol.
    return t.symbols.size() > before;
}

// Appends text and returns the new position, stopping one byte before size so that the caller can
// still end the string. It neither allocates nor locks.
size_t put(char* out, size_t size, size_t at, const char* text, size_t max = ~size_t(0)) {
    for (size_t i = 0; text[i] && i < max && at + 1 < size; ++i)
        out[at++] = text[i];
    return at;
}

size_t put_hex(char* out, size_t size, size_t at, uint64_t v) {
    char digits[17];
    int n = 0;
    // Digits come out lowest first and are then copied in reverse: 0x1a2 is stored as 2, a, 1. The
    // do loop gives zero its one digit.
    do {
        digits[n++] = "0123456789abcdef"[v & 0xf];
        v >>= 4;
    } while (v);
    while (n > 0 && at + 1 < size)
        out[at++] = digits[--n];
    return at;
}

} // namespace

// Builds a fresh table, fills it from a linker map or the symbol tables, sorts it and only then
// publishes it, so a reader sees either the earlier table or the finished new one.
size_t load_host_symbols() {
    auto* t = new Table;
    std::vector<platform::LoadedModule> modules = platform::list_loaded_modules();
    std::string exe;
    for (size_t i = 0; i < modules.size(); ++i) {
        const platform::LoadedModule& m = modules[i];
        t->modules.push_back({m.base, m.end, static_cast<uint32_t>(t->names.size())});
        t->names.append(base_name(m.path)).push_back('\0');
        // The first module is taken as the executable; its base and bias are used again below.
        if (i == 0) {
            exe = m.path;
        }
    }
    // A linker map beside the executable (the build writes one for the PE executable) wins.
    std::string map_path = exe;
    size_t slash = map_path.find_last_of("/\\"), dot = map_path.find_last_of('.');
    // A dot counts only inside the file name: dir.d/game becomes dir.d/game.map, and game.exe
    // becomes game.map.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) map_path.resize(dot);
    map_path += ".map";
    std::ifstream map_file(map_path, std::ios::binary);
    std::string map_text;
    if (!exe.empty() && map_file) map_text.assign(std::istreambuf_iterator<char>(map_file), {});
    std::vector<HostSymbolEntry> from_map = build_symbol_table(parse_linker_map(map_text));
    for (const HostSymbolEntry& e : from_map) {
        // Map offsets count from the module's base, whereas ELF symbol values are moved by the
        // load bias.
        t->symbols.push_back({modules[0].base + e.offset, static_cast<uint32_t>(t->names.size())});
        t->names.append(e.name).push_back('\0');
    }
    // The executable's own symbol table is read only when the map gave no entry.
    bool ok = !from_map.empty() || (!exe.empty() && read_symbols(exe, modules[0].bias, *t));
    if (!from_map.empty()) exe = map_path;
    for (size_t i = 1; i < modules.size(); ++i)
        read_symbols(modules[i].path, modules[i].bias, *t);
    // lookup_host_module searches both arrays with upper_bound, which needs them in ascending
    // order.
    std::sort(t->symbols.begin(), t->symbols.end(),
              [](const Symbol& a, const Symbol& b) { return a.address < b.address; });
    std::sort(t->modules.begin(), t->modules.end(),
              [](const Module& a, const Module& b) { return a.base < b.base; });
    size_t count = t->symbols.size();
    // Readers in signal handlers may hold the table before: it is never freed.
    g_table.store(t, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(g_path_mutex);
        g_path = ok ? exe : std::string();
    }
    return count;
}

std::string host_map_path() {
    std::lock_guard<std::mutex> lock(g_path_mutex);
    return g_path;
}

HostModuleHit lookup_host_module(uint64_t address) {
    HostModuleHit hit;
    const Table* t = g_table.load(std::memory_order_acquire);
    if (!t) return hit;
    // Finds the first module starting above the address and steps back one. With modules at
    // 0x1000-0x4000 and 0x5000-0x8000, address 0x4800 steps back to the first and fails its end
    // test.
    auto m = std::upper_bound(t->modules.begin(), t->modules.end(), address,
                              [](uint64_t a, const Module& e) { return a < e.base; });
    if (m == t->modules.begin()) return hit;
    --m;
    if (address >= m->end) return hit;
    hit.module = t->names.c_str() + m->name;
    if (!*hit.module) hit.module = "?";
    hit.offset = address - m->base;
    auto s = std::upper_bound(t->symbols.begin(), t->symbols.end(), address,
                              [](uint64_t a, const Symbol& e) { return a < e.address; });
    if (s == t->symbols.begin()) return hit;
    --s;
    // Symbol sizes are not kept, so distance decides: an address over 1 MiB past the nearest
    // symbol, or a symbol lying below this module, leaves the hit with its module and offset only.
    if (s->address < m->base || address - s->address > 0x100000) return hit;
    hit.symbol = t->names.c_str() + s->name;
    hit.displacement = address - s->address;
    return hit;
}

// Writes text such as game+0x1a2 (f_10+0x4), ended by a zero byte, and returns its length without
// that byte.
size_t describe_host_address(uint64_t address, char* out, size_t size) {
    if (size == 0) return 0;
    HostModuleHit hit = lookup_host_module(address);
    size_t at = 0;
    char late[512];
    uint64_t late_base = 0;
    if (strcmp(hit.module, "?") == 0 && platform::crash_module_at(address, late, sizeof late, &late_base)) {
        // A module loaded after the table was made (a code mod): its name and offset, asked of
        // the system now.
        const char* name = late;
        for (const char* p = late; *p; ++p)
            if (*p == '/' || *p == '\\') name = p + 1;
        at = put(out, size, at, *name ? name : "?");
        at = put(out, size, at, "+0x");
        at = put_hex(out, size, at, address - late_base);
    } else if (strcmp(hit.module, "?") == 0) {
        at = put(out, size, at, "0x");
        at = put_hex(out, size, at, address);
    } else {
        at = put(out, size, at, hit.module);
        at = put(out, size, at, "+0x");
        at = put_hex(out, size, at, hit.offset);
        if (hit.symbol) {
            at = put(out, size, at, " (");
            // Demangled names can be very long; the cut at 120 characters helps the displacement
            // after it to fit.
            at = put(out, size, at, hit.symbol, 120);
            at = put(out, size, at, "+0x");
            at = put_hex(out, size, at, hit.displacement);
            at = put(out, size, at, ")");
        }
    }
    out[at] = 0;
    return at;
}

std::string describe_host_address(uint64_t address) {
    char buf[512];
    size_t n = describe_host_address(address, buf, sizeof buf);
    return std::string(buf, n);
}

// Takes the result from the symbol's own name: f_1a2 gives 0x1a2. A character that is not a hex
// digit after f_, or no digit at all, gives 0.
uint64_t guest_function_of_host(uint64_t address) {
    HostModuleHit hit = lookup_host_module(address);
    const char* s = hit.symbol;
    if (!s || s[0] != 'f' || s[1] != '_') return 0;
    uint64_t v = 0;
    int digits = 0;
    for (const char* p = s + 2; *p; ++p, ++digits) {
        char c = *p;
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) return 0;
        v = v * 16 + static_cast<uint64_t>(d);
    }
    return digits ? v : 0;
}

} // namespace zelk
