// Host symbols: the linker-map parser on a real PE map written by lld-link (offsets checked
// against llvm-nm of the object, the time stamp against llvm-readobj), and address texts
// against the loader's dladdr and nm of the test binary.
#include "diag/host_symbols.h"
#include "diag/link_map.h"
#include "platform/module_list.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

using namespace zelk;

namespace {

// Binary mode keeps the bytes as the linker wrote them, line ends included. A file that can't be
// opened gives an empty string and no error, so a missing map first shows up in the checks on the
// parsed result.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Not inlined, so the function keeps a body and an address of its own for the address test to look
// up.
__attribute__((noinline)) int local_function(int x) {
    return x * 7 + 1;
}

} // namespace

TEST(LinkMap, RealLldLinkMapGivesRvasOfLlvmNmAndItsTimeStamp) {
    // The shell loop prints one path for each tool found and wc counts them, so a single missing
    // tool changes the "4" and skips the test.
    if (qorn_test::run(
            "for t in lld-link clang-14 llvm-nm llvm-readobj-14; do command -v $t; done | wc -l") != "4\n")
        GTEST_SKIP() << "needs clang-14, lld-link, llvm-nm and llvm-readobj-14";
    std::string dir = qorn_test::scratch_dir("linkmap_").string();
    {
        std::ofstream src(dir + "/f.cpp");
        // Five functions with external linkage: two members of K, one plain C++ function and two
        // with C linkage. The symbol names therefore come both decorated and plain.
        src << "namespace ns { struct K { int go(int x); static void st(); }; int K::go(int x) { return x * "
               "3; }\n"
               "void K::st() {} }\nint plain_c(int a) { return a + 1; }\n"
               "extern \"C\" int cfunc(int a) { return a * 2; }\n"
               "extern \"C\" int mainCRTStartup() { ns::K k; ns::K::st(); return k.go(plain_c(cfunc(1))); "
               "}\n";
    }
    int st = 0;
    // With its own entry point and /nodefaultlib the program links without any Windows libraries,
    // so this also works on a Linux host.
    qorn_test::run("cd '" + dir +
                       "' && clang-14 --target=x86_64-pc-windows-msvc -O1 -c f.cpp -o f.obj && "
                       "lld-link /entry:mainCRTStartup /subsystem:console /nodefaultlib /map:f.map /debug "
                       "/out:f.exe f.obj",
                   &st);
    ASSERT_EQ(st, 0);
    std::string text = slurp(dir + "/f.map");
    ParsedLinkMap map = parse_linker_map(text);
    EXPECT_EQ(map.preferred_load_address, 0x140000000ull);
    EXPECT_TRUE(map.has_section_table);
    EXPECT_EQ(map.section_classes[1], "CODE");
    std::vector<HostSymbolEntry> table = build_symbol_table(map);

    // The object's single .text lands at RVA 0x1000: each function's RVA is 0x1000 + nm's value.
    std::istringstream nm(qorn_test::run("llvm-nm --defined-only '" + dir + "/f.obj'"));
    std::string line;
    size_t matched = 0;
    while (std::getline(nm, line)) {
        std::istringstream fields(line);
        std::string value, type, name;
        fields >> value >> type >> name;
        // "T" marks a global symbol in a code section; nm's other symbols have no function offset
        // to compare.
        if (type != "T") continue;
        // The names are compared as nm prints them, still decorated, so the table has to keep the
        // linker's spelling.
        auto it = std::find_if(table.begin(), table.end(),
                               [&](const HostSymbolEntry& e) { return e.name == name; });
        ASSERT_NE(it, table.end()) << name;
        EXPECT_EQ(it->offset, 0x1000 + std::stoull(value, nullptr, 16)) << name;
        ++matched;
    }
    // Guards the loop above: with empty nm output it would compare nothing and still pass.
    EXPECT_EQ(matched, 5u);
    EXPECT_TRUE(
        std::is_sorted(table.begin(), table.end(), [](const HostSymbolEntry& a, const HostSymbolEntry& b) {
            return a.offset < b.offset;
        }));

    std::string headers = qorn_test::run("llvm-readobj-14 --file-headers '" + dir + "/f.exe'");
    size_t p = headers.find("TimeDateStamp:");
    ASSERT_NE(p, std::string::npos);
    // The search starts at the time stamp's label because earlier header fields also show values
    // as "(0x...)". The digits begin three characters further on.
    size_t open = headers.find("(0x", p);
    uint32_t stamp = static_cast<uint32_t>(std::stoul(headers.substr(open + 3, 8), nullptr, 16));
    EXPECT_TRUE(map_matches_executable(text, stamp));
    EXPECT_FALSE(map_matches_executable(text, stamp + 1));
}

TEST(LinkMap, SectionAndAddressRulesOnSmallMaps) {
    struct Case {
        const char* text;
        size_t entries;
        uint64_t first_offset;
    };
    // Offsets are the symbol's address less the load address: 0x140001000 - 0x140000000 = 0x1000.
    // The last two maps have no load address line and still count from 0x140000000. They also
    // cover a CRLF line end and a last line without a newline.
    const Case cases[] = {
        // A code section: the symbol above the load address gives offset 0x1000.
        {" Preferred load address is 0000000140000000\n 0001:00000000 00000046H .text CODE\n"
         " 0001:00000000       ?go@K@@QEAAHH@Z            0000000140001000     f.obj\n",
         1, 0x1000},
        // A symbol at the load address itself is skipped; a data section is skipped.
        {" 0001:00000000 00000046H .text CODE\n 0002:00000000 00000010H .data DATA\n"
         " 0001:00000000 at_base 0000000140000000 f.obj\n 0002:00000000 data 0000000140003000 f.obj\r\n",
         0, 0},
        // No section table: every non-zero section counts, section 0 never; names may have blanks.
        {" 0000:00000000 absolute 0000000140005000 f.obj\n 0003:00000010 operator new 0000000140002010 f.obj",
         1, 0x2010},
    };
    for (const Case& c : cases) {
        std::vector<HostSymbolEntry> t = build_symbol_table(parse_linker_map(c.text));
        // Has to stop the test on a mismatch, since the first entry is read next.
        ASSERT_EQ(t.size(), c.entries) << c.text;
        if (c.entries) {
            EXPECT_EQ(t[0].offset, c.first_offset);
        }
    }
    EXPECT_EQ(build_symbol_table(parse_linker_map(cases[2].text))[0].name, "operator new");
    EXPECT_FALSE(map_matches_executable("Timestamp is 6b308abd0", 0x6b308abd)) << "exactly 8 digits";
    // The 4097 blanks push a well-formed stamp beyond the part of the text that is searched.
    EXPECT_FALSE(map_matches_executable(std::string(4097, ' ') + "Timestamp is 6b308abd", 0x6b308abd));
}

TEST(HostSymbols, AddressTextsAgreeWithDladdrAndNm) {
    // The symbols are loaded before any lookup below.
    ASSERT_GT(load_host_symbols(), 0u);
    // Module and offset agree with the loader for code in the executable and in libc.
    const uint64_t addresses[] = {reinterpret_cast<uint64_t>(&local_function) + 3,
                                  reinterpret_cast<uint64_t>(&snprintf) + 1,
                                  reinterpret_cast<uint64_t>(&strlen) + 2};
    // The addresses lie 3, 1 and 2 bytes into their functions, so displacements other than zero
    // are checked too.
    for (uint64_t a : addresses) {
        platform::LoaderAddress want;
        ASSERT_TRUE(platform::loader_describe_address(a, &want));
        HostModuleHit hit = lookup_host_module(a);
        // The loader may give a full path while the lookup gives the file name. Without a slash,
        // rfind returns npos, and adding 1 wraps to 0, which keeps the whole string.
        std::string base = want.module.substr(want.module.rfind('/') + 1);
        EXPECT_EQ(hit.module, base);
        EXPECT_EQ(hit.offset, a - want.module_base);
        // dladdr sees only dynamic symbols, so it may have no name for a function with internal
        // linkage. That name is checked through the address text below.
        if (!want.symbol.empty()) {
            ASSERT_NE(hit.symbol, nullptr) << want.symbol;
            EXPECT_EQ(hit.displacement, a - want.symbol_address) << want.symbol;
        }
    }
    std::string text = describe_host_address(addresses[0]);
    EXPECT_NE(text.find(" ((anonymous namespace)::local_function(int)+0x3)"), std::string::npos) << text;
    EXPECT_EQ(describe_host_address(0x10), "0x10") << "outside every module";
    // An address in the test's own host code belongs to no guest function, which is reported as 0.
    EXPECT_EQ(guest_function_of_host(addresses[0]), 0u);
    EXPECT_EQ(local_function(1), 8);
}
