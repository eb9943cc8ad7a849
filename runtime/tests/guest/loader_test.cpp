// The module loader against real module files: AArch64 shared objects built by clang and
// ld.lld, packed into NSO files by nso_pack, and checked against what llvm-readelf read of them
// when they were built.
#include "guest/hle_thunks.h"
#include "guest/module_loader.h"
#include "iface_child.h"

#include "support/os_maps.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace zelk;

namespace {

// A file that cannot be opened gives an empty vector, not an error. The caller notices when the
// loader refuses zero bytes.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string fixture(const char* name) {
    return std::string(GUEST_FIXTURES) + "/" + name;
}

// What llvm-readelf printed for a fixture, saved beside it when the fixtures were built.
std::string read_text(const std::string& path) {
    // A missing file reads as an empty string here too, which is why the parameterised test first
    // asserts that symbols were found.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Type and binding are held as ELF numbers so that they compare directly with ImageSymbol. The
// section index is 0 for an undefined symbol and 0xFFF1 for an absolute one.
struct ReadelfSym {
    uint64_t value, size;
    int type, bind, ndx;
    std::string name;
};
// When has_addend is false the row printed no addend, and the value has to be read from the
// relocated place in the file.
struct ReadelfReloc {
    uint64_t offset;
    std::string type;
    bool has_addend;
    uint64_t addend;
};
struct Readelf {
    std::vector<ReadelfSym> syms;
    // Keyed by the numeric dynamic tag. A tag that appears twice keeps its last value.
    std::map<uint64_t, uint64_t> dynamic;
    std::vector<ReadelfReloc> relocs;
};

// An unlisted word becomes -1, which is not an ELF type or binding number, so it shows up as a
// mismatch rather than passing as 0.
int code_of(const std::string& s, const std::map<std::string, int>& table) {
    auto it = table.find(s);
    return it == table.end() ? -1 : it->second;
}

// Parses the three listings saved next to the object. Headings and blank lines are dropped because
// they do not fit the scan patterns, so no line positions are assumed.
Readelf readelf(const std::string& path) {
    Readelf r;
    std::istringstream syms(read_text(path + ".dyn-syms.txt"));
    std::string line;
    const std::map<std::string, int> types = {{"NOTYPE", 0},  {"OBJECT", 1}, {"FUNC", 2},
                                              {"SECTION", 3}, {"FILE", 4},   {"TLS", 6}};
    const std::map<std::string, int> binds = {{"LOCAL", 0}, {"GLOBAL", 1}, {"WEAK", 2}};
    while (std::getline(syms, line)) {
        unsigned num;
        char value[32], type[16], bind[16], vis[16], ndx[16], name[256] = "";
        unsigned long long size;
        // Seven fields are enough because the name may be absent, as it is for the null symbol at
        // index 0. That row must be kept, or every later index would be off by one against the
        // loader's table.
        if (std::sscanf(line.c_str(), " %u: %31s %llu %15s %15s %15s %15s %255s", &num, value, &size, type,
                        bind, vis, ndx, name) < 7)
            continue;
        int n = std::strcmp(ndx, "UND") == 0 ? 0 : std::strcmp(ndx, "ABS") == 0 ? 0xFFF1 : std::atoi(ndx);
        r.syms.push_back(
            {std::strtoull(value, nullptr, 16), size, code_of(type, types), code_of(bind, binds), n, name});
    }
    std::istringstream dyn(read_text(path + ".dynamic.txt"));
    while (std::getline(dyn, line)) {
        unsigned long long tag;
        char kind[64], value[64];
        // Base 0 lets strtoull take both forms readelf prints: 0x-prefixed addresses and decimal
        // sizes such as "48 (bytes)". Entries whose value is text parse as 0.
        if (std::sscanf(line.c_str(), " 0x%llx %63s %63s", &tag, kind, value) == 3)
            r.dynamic[tag] = std::strtoull(value, nullptr, 0);
    }
    std::istringstream rel(read_text(path + ".relocs.txt"));
    while (std::getline(rel, line)) {
        char off[32], info[32], type[64], rest[256] = "";
        // The fourth field is optional, since a row may have neither symbol nor addend. The type
        // prefix check that follows removes column headings that happen to have three words.
        if (std::sscanf(line.c_str(), "%31s %31s %63s %255[^\n]", off, info, type, rest) < 3) continue;
        if (std::strncmp(type, "R_AARCH64_", 10) != 0) continue;
        ReadelfReloc rr{std::strtoull(off, nullptr, 16), type, false, 0};
        std::string tail = rest;
        // The last plus sign is the one before the addend, so a tail of "0000000000001000 name +
        // 10" gives 0x10. Searching from the front could stop at a plus sign earlier in the text.
        size_t plus = tail.rfind('+');
        if (plus != std::string::npos) {
            rr.has_addend = true;
            rr.addend = std::strtoull(tail.c_str() + plus + 1, nullptr, 16);
        } else if (!tail.empty() && tail.find_first_not_of(" ") != std::string::npos) {
            rr.has_addend = true; // RELATIVE rows of a RELA table print the addend alone
            rr.addend = std::strtoull(tail.c_str(), nullptr, 16);
        }
        r.relocs.push_back(rr);
    }
    return r;
}

// The value at a virtual address of an ELF file (its PT_LOAD's file bytes).
uint64_t file_word_at(const std::vector<uint8_t>& elf, uint64_t vaddr) {
    // Reads the ELF64 header directly: the program header offset at byte 32 and the entry count at
    // byte 56. Entries are 56 bytes, with the type at 0, file offset at 8, address at 16 and file
    // size at 32. An address with no eight file bytes behind it, such as one in zero-filled data,
    // gives 0.
    uint64_t phoff, v = 0;
    uint16_t phnum;
    std::memcpy(&phoff, &elf[32], 8);
    std::memcpy(&phnum, &elf[56], 2);
    for (uint16_t i = 0; i < phnum; ++i) {
        const uint8_t* p = &elf[phoff + 56 * i];
        uint32_t type;
        uint64_t off, va, filesz;
        std::memcpy(&type, p, 4);
        std::memcpy(&off, p + 8, 8);
        std::memcpy(&va, p + 16, 8);
        std::memcpy(&filesz, p + 32, 8);
        if (type == 1 && vaddr >= va && vaddr + 8 <= va + filesz) std::memcpy(&v, &elf[off + vaddr - va], 8);
    }
    return v;
}

// Reads a loaded 8-byte slot by its address in the file. With lo 0 and base 0x7100000000, file
// address 0x1000 is read at 0x7100001000. The image must be mapped readable there.
uint64_t slot(const GuestImage* img, uint64_t file_addr) {
    uint64_t v;
    std::memcpy(&v, reinterpret_cast<void*>(img->base + file_addr - img->lo), 8);
    return v;
}

// Picks the loader by the file's magic, not its extension. An address of 0 leaves the choice to
// the loader, as the automatic placement test relies on. The error text is copied out on success
// as well, so a caller may reuse the same string.
GuestImage* load_file(const std::string& path, const char* name, uint64_t at, std::string* error = nullptr) {
    std::vector<uint8_t> bytes = read_file(path);
    LoadSpec spec;
    spec.name = name;
    spec.load_address = at;
    std::string err;
    // The size test comes first because an unreadable file gives an empty vector with no four
    // bytes to compare. Such input goes to the ELF loader.
    bool nso = bytes.size() >= 4 && std::memcmp(bytes.data(), "NSO0", 4) == 0;
    GuestImage* img = nso ? load_nso_image(bytes.data(), bytes.size(), spec, &err)
                          : load_elf_image(bytes.data(), bytes.size(), spec, &err);
    if (error) *error = err;
    return img;
}

} // namespace

class LoaderAgainstReadelf : public ::testing::TestWithParam<const char*> {};

// Both forms of a fixture are held to one reference: readelf's listing belongs to the .so, and the
// .nso was packed from it. Parameter "plain.nso" has stem "plain" and is compared with "plain.so".
TEST_P(LoaderAgainstReadelf, SymbolsDynamicValuesRelocationsAndSlots) {
    std::string param = GetParam();
    // The last three characters are compared, so "plain.so" matches while "plain.nso" ends in
    // "nso" and does not. The result only selects the wording of a failure message.
    bool elf_direct = param.size() > 3 && param.compare(param.size() - 3, 3, ".so") == 0;
    std::string stem = param.substr(0, param.find('.'));
    std::string so = fixture((stem + ".so").c_str());
    Readelf want = readelf(so);
    ASSERT_FALSE(want.syms.empty()) << "llvm-readelf gave no symbols for " << so;
    std::string error;
    GuestImage* img = load_file(fixture(param.c_str()), stem.c_str(), 0x7100000000, &error);
    ASSERT_NE(img, nullptr) << error;
    EXPECT_EQ(img->base, 0x7100000000u);

    // This has to stop the test on a mismatch, because the loop indexes the loader's symbols by
    // the reference count.
    ASSERT_EQ(img->symbols.size(), want.syms.size()) << (elf_direct ? "section headers" : "hash tables");
    for (size_t i = 0; i < want.syms.size(); ++i) {
        const ImageSymbol& got = img->symbols[i];
        EXPECT_EQ(got.name, want.syms[i].name) << i;
        EXPECT_EQ(got.value, want.syms[i].value) << got.name;
        EXPECT_EQ(got.size, want.syms[i].size) << got.name;
        EXPECT_EQ(got.type, want.syms[i].type) << got.name;
        EXPECT_EQ(got.binding, want.syms[i].bind) << got.name;
        EXPECT_EQ(got.section, want.syms[i].ndx) << got.name;
    }
    // An absent tag stands for an absent table and is expected as 0. Asking count first avoids
    // adding an entry to the map. The tags are the standard ones: 7 and 8 for RELA, 23 and 2 for
    // the PLT relocations, 36 and 35 for RELR, 25 and 26 for the init and fini arrays.
    auto dyn = [&](uint64_t tag) { return want.dynamic.count(tag) ? want.dynamic[tag] : 0; };
    EXPECT_EQ(img->dynamic.rela, dyn(7));
    EXPECT_EQ(img->dynamic.relasz, dyn(8));
    EXPECT_EQ(img->dynamic.jmprel, dyn(23));
    EXPECT_EQ(img->dynamic.pltrelsz, dyn(2));
    EXPECT_EQ(img->dynamic.relr, dyn(36));
    EXPECT_EQ(img->dynamic.relrsz, dyn(35));
    EXPECT_EQ(img->dynamic.init_array, dyn(25));
    EXPECT_EQ(img->dynamic.fini_array, dyn(26));

    // Linking with false leaves the relocated values in the slots, which the loop at the end reads
    // back, even for the fixture with RELR.
    ASSERT_TRUE(link_image(img, false));
    // Looking up a type that never occurred yields 0, so a fixture without that kind requires the
    // matching counter to stay at zero.
    std::map<std::string, uint64_t> kinds;
    for (const ReadelfReloc& r : want.relocs)
        ++kinds[r.type];
    const RelocCounters& c = img->relocs;
    EXPECT_EQ(c.total, want.relocs.size());
    EXPECT_EQ(c.relative, kinds["R_AARCH64_RELATIVE"]);
    EXPECT_EQ(c.abs64, kinds["R_AARCH64_ABS64"]);
    EXPECT_EQ(c.glob_dat, kinds["R_AARCH64_GLOB_DAT"]);
    EXPECT_EQ(c.jump_slot, kinds["R_AARCH64_JUMP_SLOT"]);
    // The loader keeps one counter for the three TLS kinds, so the reference counts are added up.
    EXPECT_EQ(c.tls, kinds["R_AARCH64_TLS_TPREL64"] + kinds["R_AARCH64_TLS_DTPMOD64"] +
                         kinds["R_AARCH64_TLS_DTPREL64"]);
    EXPECT_EQ(c.unhandled, 0u);
    EXPECT_EQ(c.outside, 0u);
    std::vector<uint8_t> elf = read_file(so);
    // RELATIVE is the kind whose result needs no symbol: base plus addend. An addend of 0x2000 at
    // base 0x7100000000 must leave 0x7100002000 in the slot. The other kinds are checked by count.
    for (const ReadelfReloc& r : want.relocs) {
        if (r.type != "R_AARCH64_RELATIVE") continue;
        uint64_t addend = r.has_addend ? r.addend : file_word_at(elf, r.offset); // RELR keeps it in place
        EXPECT_EQ(slot(img, r.offset), img->base + addend) << std::hex << r.offset;
    }
    EXPECT_TRUE(img->linked);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LoaderAgainstReadelf,
                         ::testing::Values("plain.nso", "relr.nso", "tls.nso", "weak.nso", "plain.so",
                                           "relr.so"),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores.
                             // "plain.nso" and "plain.so" become "plain_nso" and "plain_so", which
                             // stay distinct.
                             std::string n = info.param;
                             for (char& ch : n)
                                 if (ch == '.') ch = '_';
                             return n;
                         });

TEST(LoaderLink, ExportsImportsWeakNullsAndStubs) {
    // The host function has to be registered before link_images runs, since the import is bound to
    // its address during the link.
    register_hle_function("imported_function", [](GuestContext*) {});
    GuestImage* plain = load_file(fixture("plain.nso"), "plain", 0);
    GuestImage* weak = load_file(fixture("weak.nso"), "weak", 0);
    ASSERT_TRUE(plain && weak);
    EXPECT_EQ(plain->base, 0x7100000000u);
    EXPECT_EQ(weak->base, 0x7500000000u) << "later automatic images never go below 0x7500000000";
    ASSERT_TRUE(link_images());
    // The same address must come from the image's own lookup and from the global one. Reading 7
    // there also proves that the initialised data was copied into place.
    uint64_t counter = image_find_symbol(plain, "exported_counter");
    EXPECT_EQ(find_guest_symbol("exported_counter"), counter);
    EXPECT_EQ(*reinterpret_cast<int*>(counter), 7);
    uint64_t ptr_to_export = image_find_symbol(plain, "pointer_to_export");
    EXPECT_EQ(*reinterpret_cast<uint64_t*>(ptr_to_export), counter) << "ABS64 to the image's own symbol";
    uint64_t ptr_to_import = image_find_symbol(plain, "pointer_to_import");
    EXPECT_EQ(*reinterpret_cast<uint64_t*>(ptr_to_import), hle_address("imported_function"));
    // A strong import with no provider gets a callable stub, while weak imports with no provider
    // must read as null so that guest code can test for them.
    EXPECT_TRUE(is_hle_stub(*reinterpret_cast<uint64_t*>(image_find_symbol(weak, "strong_fn_ptr"))));
    EXPECT_EQ(*reinterpret_cast<uint64_t*>(image_find_symbol(weak, "weak_fn_ptr")), 0u);
    EXPECT_EQ(*reinterpret_cast<uint64_t*>(image_find_symbol(weak, "weak_data_ptr")), 0u);
    EXPECT_GE(weak->relocs.weak_null, 2u);
    EXPECT_GE(weak->relocs.stub, 1u);
    EXPECT_GE(plain->relocs.hle, 1u);
    EXPECT_EQ(image_at(plain->base + 0x10), plain);
    // The image covers base up to but not including base + span, so the first address past it
    // belongs to no image.
    EXPECT_EQ(image_at(weak->base + weak->span), nullptr);
    EXPECT_EQ(find_image("weak"), weak);
    // The count holds only in a process where no earlier test has left images loaded, because
    // these tests do not unload theirs.
    EXPECT_EQ(snapshot_images().size(), 2u);

    uint64_t fn = image_find_symbol(plain, "exported_function");
    // An address inside a function is described twice over: as an offset from the module and as an
    // offset from the nearest symbol, here 4 bytes in. An address in no module falls back to plain
    // hexadecimal.
    char want[128];
    std::snprintf(want, sizeof want, "plain+0x%llx (exported_function+0x4)",
                  (unsigned long long)(fn + 4 - plain->base));
    EXPECT_EQ(describe_address(fn + 4), want);
    EXPECT_EQ(describe_address(0x123456), "0x123456");
    EXPECT_EQ(describe_address(hle_address("imported_function")), "hle:imported_function");
}

TEST(LoaderLink, RtldKeepModeRestoresFileValuesAndPublishesTls) {
    // The child process keeps its images and its process-wide TLS template away from other tests.
    // Exit codes 10 to 14 tell which step failed, and the captured log comes back in the result.
    ChildResult r = run_in_child([] {
        GuestImage* rtld = load_file(fixture("relr.nso"), "rtld", 0x7100000000);
        GuestImage* tls = load_file(fixture("tls.so"), "tls", 0x7200000000); // NSO images carry no PT_TLS
        if (!rtld || !tls) std::exit(10);
        std::vector<uint8_t> elf = read_file(fixture("relr.so"));
        if (!link_images()) std::exit(11);
        uint64_t greeting = image_find_symbol(rtld, "greeting");
        // After the link the slot must hold what the file holds, not a relocated address.
        // Subtracting the base turns the symbol's address back into a file address for the lookup.
        if (*reinterpret_cast<uint64_t*>(greeting) != file_word_at(elf, greeting - rtld->base)) std::exit(12);
        TlsTemplate t = process_tls_template();
        // The offset of 16 is the two-word thread control block that AArch64 places between the
        // thread pointer and the first TLS block.
        if (t.address != tls->tls.address || t.total_size != tls->tls.mem_size || t.tp_offset != 16)
            std::exit(13);
        if (!tls->linked || !rtld->linked) std::exit(14);
    });
    EXPECT_EQ(r.exit_code, 0) << r.log;
    // The count of 10 belongs to this fixture's relocations, so rebuilding relr with different
    // pointers changes the expected line.
    EXPECT_NE(
        r.log.find("rtld: 10 relocated slots restored to the image's values for the guest's dynamic linker"),
        std::string::npos)
        << r.log;
}

namespace {

std::vector<uint8_t> small_nso() {
    return read_file(fixture("plain.nso"));
}
// Writes a field of exactly T's width at any alignment. The offset is not checked, so off +
// sizeof(T) has to lie inside the vector. Callers name T explicitly, because deducing it from a
// literal could write too many bytes.
template <typename T> void poke(std::vector<uint8_t>& b, size_t off, T v) {
    std::memcpy(&b[off], &v, sizeof v);
}
template <typename T> T peek(const std::vector<uint8_t>& b, size_t off) {
    T v;
    std::memcpy(&v, &b[off], sizeof v);
    return v;
}

} // namespace

TEST(LoaderRefusals, HostileNsoFilesGetTheirMessages) {
    struct Case {
        const char* name;
        void (*mutate)(std::vector<uint8_t>&);
        const char* expect; // null: loads
    };
    // The header words changed here are the file offset and size of text at 0x10 and 0x18, the
    // memory offset and size of ro at 0x24 and 0x28, the file offset and size of data at 0x30 and
    // 0x38, the bss size at 0x3C and the compressed size of text at 0x60. The last case changes
    // nothing and proves that the starting file loads.
    const Case cases[] = {
        {"255 bytes", [](auto& b) { b.resize(255); }, "not an NSO image (no NSO0 magic)"},
        {"bad magic", [](auto& b) { b[0] = 'X'; }, "not an NSO image (no NSO0 magic)"},
        {"offset past the end", [](auto& b) { poke<uint32_t>(b, 0x30, 0xFFFFFFF0u); },
         "NSO segment 2 is outside the file"},
        {"compressed size past the end", [](auto& b) { poke<uint32_t>(b, 0x60, 0x7FFFFFFFu); },
         "NSO segment 0 is outside the file"},
        {"ro inside text", [](auto& b) { poke<uint32_t>(b, 0x24, peek<uint32_t>(b, 0x18) - 0x10); },
         "NSO segments overlap in memory"},
        {"data below ro end, near 4 GiB",
         [](auto& b) {
             // 0xFFFFF000 + 0x2000 is 0x100001000, which wraps to 0x1000 in 32 bits and would then
             // seem to end below data. The overlap is seen only if the sum is made in 64 bits.
             poke<uint32_t>(b, 0x24, 0xFFFFF000u);
             poke<uint32_t>(b, 0x28, 0x2000u);
         },
         "NSO segments overlap in memory"},
        {"huge bss", [](auto& b) { poke<uint32_t>(b, 0x3C, 0x7FFFFFFFu); }, "NSO image span 0x"},
        {"decodes one byte short", [](auto& b) { poke<uint32_t>(b, 0x38, peek<uint32_t>(b, 0x38) + 1); },
         "NSO segment 2: LZ4 stream is corrupt (compressed 0x"},
        {"corrupt stream", [](auto& b) { std::memset(&b[peek<uint32_t>(b, 0x10)], 0xFF, 8); },
         "LZ4 stream is corrupt"},
        {"ro exactly at text end", [](auto&) {}, nullptr},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> b = small_nso();
        c.mutate(b);
        // Each case loads in its own child, so a crash is reported as that case's failure and a
        // loaded image does not outlive it. The message is printed because err itself stays in the
        // child, and std::exit flushes it to the captured output.
        ChildResult r = run_in_child([&] {
            LoadSpec spec;
            spec.name = "t";
            std::string err;
            GuestImage* img = load_nso_image(b.data(), b.size(), spec, &err);
            std::printf("%s", err.c_str());
            std::exit(img ? 0 : 1);
        });
        if (!c.expect) {
            EXPECT_EQ(r.exit_code, 0) << c.name << r.log;
        } else {
            EXPECT_EQ(r.exit_code, 1) << c.name;
            EXPECT_NE(r.log.find(c.expect), std::string::npos) << c.name << ": " << r.log;
        }
    }
}

TEST(LoaderRefusals, NsoWithoutMod0LoadsWithoutSymbols) {
    std::vector<uint8_t> b = read_file(fixture("weak.nso")); // uncompressed: text bytes are in place
    // The second word of the text segment leads to MOD0. Clearing it leaves a valid NSO whose
    // dynamic section cannot be found.
    poke<uint32_t>(b, peek<uint32_t>(b, 0x10) + 4, 0);
    ChildResult r = run_in_child([&] {
        LoadSpec spec;
        spec.name = "bare";
        GuestImage* img = load_nso_image(b.data(), b.size(), spec, nullptr);
        // 1 means the load was refused and 2 means symbols turned up anyway. Only a loaded image
        // with an empty symbol table gives 0.
        std::exit(!img ? 1 : img->symbols.empty() ? 0 : 2);
    });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.log.find("NSO bare has no MOD0 / dynamic section: loaded without relocations or symbols"),
              std::string::npos);
}

TEST(LoaderRefusals, HostileElfFilesGetTheirMessages) {
    struct Case {
        const char* name;
        void (*mutate)(std::vector<uint8_t>&);
        const char* expect;
    };
    // The offsets are those of the ELF64 header: byte 5 for the byte order, 16 for the type, 18
    // for the machine, 32 for the program header offset and 56 for the entry count. 63 bytes is
    // one less than that header.
    const Case cases[] = {
        {"63 bytes", [](auto& b) { b.resize(63); }, "not an ELF image (63 bytes)"},
        {"big endian", [](auto& b) { b[5] = 2; }, "not a little-endian ELF64 image"},
        {"x86-64", [](auto& b) { poke<uint16_t>(b, 18, 62); }, "ELF machine 62 is not AArch64"},
        {"relocatable", [](auto& b) { poke<uint16_t>(b, 16, 1); },
         "ELF type 1 is neither ET_DYN nor ET_EXEC"},
        {"no program headers", [](auto& b) { poke<uint16_t>(b, 56, 0); },
         "bad program header table (entsize 56, count 0)"},
        {"257 program headers", [](auto& b) { poke<uint16_t>(b, 56, 257); },
         "bad program header table (entsize 56, count 257)"},
        {"table past the end", [](auto& b) { poke<uint64_t>(b, 32, b.size() - 8); },
         "program header table is outside the file"},
        {"load past the end",
         [](auto& b) {
             uint64_t ph = peek<uint64_t>(b, 32);
             for (int i = 0; i < 8; ++i)
                 if (peek<uint32_t>(b, ph + 56 * i) == 1) {
                     // File size and memory size are raised together, so the segment still has no
                     // more file bytes than memory and the file bound is the rule that is broken.
                     poke<uint64_t>(b, ph + 56 * i + 32, b.size() + 1);
                     poke<uint64_t>(b, ph + 56 * i + 40, b.size() + 1);
                     break;
                 }
         },
         "PT_LOAD data (offset 0x"},
        {"absurd address",
         [](auto& b) {
             uint64_t ph = peek<uint64_t>(b, 32);
             for (int i = 0; i < 8; ++i)
                 if (peek<uint32_t>(b, ph + 56 * i) == 1) {
                     // With a memory size of 0xFFFFFFFFFFFFFFF7, the segment's end or its rounding
                     // up to a page wraps past 2^64.
                     poke<uint64_t>(b, ph + 56 * i + 40, ~0ull - 8);
                     break;
                 }
         },
         "PT_LOAD address range is absurd"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> b = read_file(fixture("plain.so"));
        c.mutate(b);
        LoadSpec spec;
        spec.name = "e";
        std::string err;
        // No child is needed, because every case must return null and so leaves no image for the
        // next one.
        EXPECT_EQ(load_elf_image(b.data(), b.size(), spec, &err), nullptr) << c.name;
        EXPECT_NE(err.find(c.expect), std::string::npos) << c.name << ": " << err;
    }
}

TEST(LoaderRefusals, OverlapAndTakenRangesAreRefusedAndReleased) {
    std::string err;
    ASSERT_NE(load_file(fixture("plain.nso"), "one", 0x7100000000), nullptr);
    // The first image has to stay loaded for this: the second asks for the same base, and the
    // message names both modules.
    EXPECT_EQ(load_file(fixture("weak.nso"), "two", 0x7100000000, &err), nullptr);
    EXPECT_EQ(err, "module two at 0x7100000000 overlaps one");
}

TEST(LoaderLink, RelocationOutsideTheImageIsCountedAndNotWritten) {
    static uint64_t victim = 0x5151;
    std::vector<uint8_t> b = read_file(fixture("plain.so"));
    Readelf want = readelf(fixture("plain.so"));
    uint64_t rela = want.dynamic[7]; // in the first segment, whose file offsets equal its addresses
    // Aim the first entry at a host variable: base + r_offset lands on it if it were applied.
    poke<uint64_t>(b, rela, reinterpret_cast<uintptr_t>(&victim) - 0x7100000000ull);
    LoadSpec spec;
    spec.name = "stray";
    spec.load_address = 0x7100000000;
    GuestImage* img = load_elf_image(b.data(), b.size(), spec, nullptr);
    ASSERT_NE(img, nullptr);
    // A stray entry does not fail the link. It is counted in both outside and total, and the
    // unchanged variable shows that it was skipped.
    EXPECT_TRUE(link_image(img, false));
    EXPECT_EQ(img->relocs.outside, 1u);
    EXPECT_EQ(img->relocs.total, want.relocs.size());
    EXPECT_EQ(victim, 0x5151u);
}

TEST(LoaderLink, TableOutsideTheImageFailsTheLink) {
    std::vector<uint8_t> b = read_file(fixture("plain.so"));
    Readelf want = readelf(fixture("plain.so"));
    uint64_t phoff = peek<uint64_t>(b, 32), dyn = 0;
    // Type 2 is PT_DYNAMIC, and the word 8 bytes into its entry is the file offset of the dynamic
    // section, which is what a change to the file bytes needs.
    for (int i = 0; i < peek<uint16_t>(b, 56); ++i)
        if (peek<uint32_t>(b, phoff + 56 * i) == 2) dyn = peek<uint64_t>(b, phoff + 56 * i + 8);
    // Dynamic entries are 16 bytes, a tag and then its value, and tag 0 ends the table. The walk
    // has no other bound, so it depends on the fixture having that terminator.
    for (uint64_t at = dyn;; at += 16) {
        uint64_t tag = peek<uint64_t>(b, at);
        if (tag == 8) poke<uint64_t>(b, at + 8, 0x7FFFFFFF); // DT_RELASZ far past the end
        if (tag == 0) break;
    }
    LoadSpec spec;
    spec.name = "badtable";
    GuestImage* img = load_elf_image(b.data(), b.size(), spec, nullptr);
    ASSERT_NE(img, nullptr);
    EXPECT_FALSE(link_image(img, false));
    EXPECT_TRUE(img->linked) << "the other tables were still processed";
    // Two jump slots come from the separate PLT table, which shows that a bad RELA size does not
    // stop the tables after it.
    EXPECT_EQ(img->relocs.jump_slot, 2u);
}

TEST(LoaderLink, LinkedImagesGetTheirSegmentProtections) {
    GuestImage* img = load_file(fixture("plain.nso"), "prot", 0x7100000000);
    ASSERT_NE(img, nullptr);
    ASSERT_TRUE(link_images());
    // The base is the start of text, which must end up executable and not writable once the link
    // is over.
    EXPECT_EQ(qorn_test::maps_perms(img->base), "r-x");
}

#include "guest/lifted_module.h"

TEST(LoaderDemoModules, SixModulesLoadRegisterAndLinkAtTheirBases) {
    const char* names[] = {"rtld", "main", "sdk", "subsdk0", "subsdk1", "subsdk2"};
    // Static storage keeps the tables and module records at fixed addresses after the loop, since
    // registration is given pointers to them.
    static std::vector<LiftedFunction> fns[6];
    static LiftedModule mods[6];
    GuestImage* imgs[6];
    for (int i = 0; i < 6; ++i) {
        // Bases are 1 MiB apart, so index 3 lands at 0x7100300000. Each text_end below equals the
        // next base, which means a demo image has to stay under 1 MiB.
        uint64_t base = 0x7100000000ull + 0x100000ull * i;
        std::string err;
        imgs[i] =
            load_file(fixture(("demo_" + std::string(names[i]) + ".nso").c_str()), names[i], base, &err);
        ASSERT_NE(imgs[i], nullptr) << names[i] << ": " << err;
        ASSERT_EQ(imgs[i]->base, base);
        // Type 2 is a function and section 0 an undefined symbol, so imports are left out and only
        // functions this module defines get an entry.
        for (const ImageSymbol& s : imgs[i]->symbols)
            if (s.type == 2 && s.section != 0) fns[i].push_back({base + s.value, [](GuestContext*) {}});
        // The table is handed over in ascending guest address order, which the symbol table does
        // not promise.
        std::sort(fns[i].begin(), fns[i].end(), [](auto& a, auto& b) { return a.guest < b.guest; });
        mods[i] = {};
        mods[i].name = names[i];
        mods[i].index = static_cast<uint32_t>(i);
        mods[i].base = base;
        mods[i].text_end = base + 0x100000;
        mods[i].functions = fns[i].data();
        mods[i].function_count = static_cast<int32_t>(fns[i].size());
        RegisterResult r = register_lifted_module(imgs[i], &mods[i], 3);
        ASSERT_EQ(r.code, 0) << r.message;
        EXPECT_EQ(r.functions, fns[i].size());
    }
    // The link waits until all six modules are loaded, because rtld refers to nnMain in main,
    // which is loaded after it.
    ASSERT_TRUE(link_images());
    uint64_t nn_main = find_guest_symbol("nnMain");
    EXPECT_EQ(image_at(nn_main), imgs[1]);
    EXPECT_NE(find_lifted_function(nn_main), nullptr);
    // rtld carries RELR, so the host link runs in keep mode: every slot goes back to its file
    // value for the guest's own linker, while the targets are still resolved and counted.
    EXPECT_EQ(*reinterpret_cast<uint64_t*>(image_find_symbol(imgs[0], "rtld_main_ptr")), 0u);
    EXPECT_EQ(imgs[0]->relocs.other_module, 2u) << "ABS64 and JUMP_SLOT against main's nnMain";
    uint32_t index = 0;
    for (uint32_t k = 0; k < imgs[0]->symbols.size(); ++k)
        if (imgs[0]->symbols[k].name == "nnMain") index = k;
    // Starts as true so that the check below proves resolve_symbol wrote the flag.
    bool weak = true;
    EXPECT_EQ(resolve_symbol(imgs[0], index, &weak), nn_main);
    EXPECT_FALSE(weak);
    EXPECT_GE(imgs[3]->relocs.weak_null, 1u) << "subsdk0's optional hook is weak and missing";
    EXPECT_GE(imgs[2]->relocs.stub, 1u) << "nn_os_GetSystemTick has no host implementation yet";
    for (GuestImage* img : imgs)
        EXPECT_TRUE(img->linked);
}
