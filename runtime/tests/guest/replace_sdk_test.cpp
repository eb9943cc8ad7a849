// SDK replacements: the instruction patterns of the graphics-boot skip against llvm-objdump,
// the replacement table per console model, the render-target pool room against an interval
// model and through the SDK's own allocator, and the core-query logs.
#include "guest/sdk_replacements.h"
#include "guest/sdk_replacements_rt_pool.h"
#include "hooks_support.h"

#include "core/title_profile.h"
#include "guest/hle_thunks.h"
#include "guest/lifted_functions.h"
#include "guest/module_loader.h"
#include "kernel/host_sched_policy.h"
#include "kernel/sdk_core_queries.h"
#include "media/movie_replacements.h"
#include "platform/vmem.h"
#include "services/network/network_registrar.h"
#include "support/child_case.h"
#include "support/run_command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <vector>

using namespace zelk;

namespace {

constexpr uint64_t kSdkBase = 0x7108000000ull;
const char* kCheckFlag = "_ZN2nn2gs3sdk30CheckGraphicsSystemInitializedEPKcm";
const char* kInitCheck = "_ZN2nv9InitCheckEv";

struct Sdk {
    GuestImage* image = nullptr;
    std::string disassembly;
    uint64_t guest(uint64_t file_address) const { return image->base + file_address - image->lo; }
};

// The stand-in SDK (assembled by llvm-mc and linked by ld.lld when the tests were built) loaded as
// the guest's SDK, with llvm-objdump's listing of it.
Sdk load_sdk() {
    auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    Sdk sdk;
    sdk.disassembly = read(SDK_FIXTURE ".dis");
    const std::string file = read(SDK_FIXTURE ".so");
    std::vector<uint8_t> bytes(file.begin(), file.end());
    EXPECT_FALSE(bytes.empty()) << SDK_FIXTURE ".so";
    LoadSpec spec;
    spec.name = "sdk";
    spec.load_address = kSdkBase;
    std::string error;
    sdk.image = load_elf_image(bytes.data(), bytes.size(), spec, &error);
    EXPECT_NE(sdk.image, nullptr) << error;
    if (sdk.image) {
        EXPECT_TRUE(link_image(sdk.image, false));
    }
    return sdk;
}

// The instructions of one function as llvm-objdump prints them: (mnemonic, operands).
std::vector<std::pair<std::string, std::string>> function_body(const std::string& dump,
                                                               const std::string& name) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t at = dump.find("<" + name + ">:\n");
    if (at == std::string::npos) return out;
    std::istringstream lines(dump.substr(dump.find('\n', at) + 1));
    std::string line;
    std::regex insn(R"(^\s*[0-9a-f]+:\s+(\S+)\s*(.*)$)");
    while (std::getline(lines, line) && !line.empty()) {
        std::smatch m;
        if (std::regex_match(line, m, insn)) out.emplace_back(m[1], m[2]);
    }
    return out;
}

uint64_t number_after(const std::string& text, const std::string& mark) {
    size_t at = text.find(mark);
    return at == std::string::npos ? ~0ull : std::stoull(text.substr(at + mark.size()), nullptr, 0);
}

// The targets the listing shows: ADRP's page plus the ADD immediate, and for InitCheck the
// page plus the LDR offset of the ADRP/LDR/CBZ triple.
uint64_t listed_flag(const Sdk& sdk) {
    auto body = function_body(sdk.disassembly, kCheckFlag);
    EXPECT_GE(body.size(), 2u);
    EXPECT_EQ(body[0].first, "adrp");
    EXPECT_EQ(body[1].first, "add");
    return sdk.guest(number_after(body[0].second, ", ") + number_after(body[1].second, "#"));
}

uint64_t listed_driver_pointer(const Sdk& sdk) {
    auto body = function_body(sdk.disassembly, kInitCheck);
    for (size_t i = 0; i + 2 < body.size(); ++i)
        if (body[i].first == "adrp" && body[i + 1].first == "ldr" &&
            body[i + 1].second.find('#') != std::string::npos && body[i + 2].first == "cbz")
            return sdk.guest(number_after(body[i].second, ", ") + number_after(body[i + 1].second, "#"));
    ADD_FAILURE() << "no adrp/ldr/cbz in the listing";
    return 0;
}

TitleProfile g_profile;
void newer_model(uint8_t hdr = 0, uint8_t movie_entry = 0) {
    g_profile.newer_model = 1;
    g_profile.hdr_query = hdr;
    g_profile.movie_entry = movie_entry;
    publish_title_profile(&g_profile);
}

} // namespace

TEST(SdkPatterns, DecodedAddressesAreTheListedTargets) {
    Sdk sdk = load_sdk();
    ASSERT_NE(sdk.image, nullptr);
    uint64_t flag = listed_flag(sdk), pointer = listed_driver_pointer(sdk);
    EXPECT_EQ(find_gs_initialized_flag(), flag);
    EXPECT_EQ(find_nv_driver_pointer(), pointer);
    // The first ADRP of InitCheck is followed by an ADD, not the LDR: the triple is found later.
    EXPECT_NE(find_nv_driver_pointer(),
              sdk.guest(number_after(function_body(sdk.disassembly, kInitCheck)[2].second, ", ")));
    // Words that are not the pair decode to nothing; a negative page offset goes down.
    EXPECT_EQ(decode_adrp_add(0x7100001000, 0xD503201F, 0x91000108), 0u);
    // adrp x8, #-12288 and add x8, x8, #16 as llvm-mc encodes them.
    EXPECT_EQ(decode_adrp_add(0x7100005123, 0xB0FFFFE8, 0x91004108), 0x7100002010u);
}

TEST(SdkPatterns, GraphicsBootSkipSetsTheFlagAndTheStandIn) {
    hooktest::LogCapture log;
    Sdk sdk = load_sdk();
    ASSERT_NE(sdk.image, nullptr);
    uint64_t flag = listed_flag(sdk), pointer = listed_driver_pointer(sdk);
    GuestContext ctx{};
    ctx.x[0] = 0x1111;
    ctx.x[1] = 0x2222;
    nv_initialize_graphics_stub(&ctx);
    EXPECT_EQ(*reinterpret_cast<uint32_t*>(flag), 1u);
    EXPECT_EQ(*reinterpret_cast<uint64_t*>(pointer), nv_driver_stand_in_address());
    char want[160];
    std::snprintf(want, sizeof want, "nv driver pointer at %llx set to a host stand-in",
                  (unsigned long long)pointer);
    EXPECT_TRUE(log.has(want));
    std::snprintf(want, sizeof want,
                  "nv::InitializeGraphics(1111, 2222): GPU driver boot skipped (NVN runs on the host); gs "
                  "initialized flag at %llx",
                  (unsigned long long)flag);
    EXPECT_TRUE(log.has(want)) << log.text();
}

TEST(SdkPatterns, DecodedTargetsOutsideGuestMemoryAreNotWritten) {
    hooktest::LogCapture log;
    Sdk sdk = load_sdk();
    ASSERT_NE(sdk.image, nullptr);
    // Point the ADRP of CheckGraphicsSystemInitialized 1 GiB further, where nothing is mapped.
    uint64_t code = find_guest_symbol(kCheckFlag);
    uint64_t page = code & ~0xFFFull;
    ASSERT_TRUE(platform::vmem_protect(page, 0x1000, platform::PageProt::read_write));
    uint32_t adrp = 0;
    std::memcpy(&adrp, reinterpret_cast<void*>(code), 4);
    uint32_t immhi = ((adrp >> 5) & 0x7FFFF) + (0x40000000u >> 14);
    adrp = (adrp & ~(0x7FFFFu << 5)) | ((immhi & 0x7FFFF) << 5);
    std::memcpy(reinterpret_cast<void*>(code), &adrp, 4);
    ASSERT_TRUE(platform::vmem_protect(page, 0x1000, platform::PageProt::exec_read));
    uint64_t decoded = find_gs_initialized_flag();
    EXPECT_EQ(decoded, listed_flag(sdk) + 0x40000000);
    GuestContext ctx{};
    nv_initialize_graphics_stub(&ctx); // would fault if it wrote there
    EXPECT_TRUE(log.has("gs initialized flag at 0\n")) << log.text();
}

TEST(SdkReplacements, TableFollowsTheConsoleModelAndTheFlags) {
    struct Case {
        const char* name;
        bool newer;
        uint8_t hdr, movie_entry;
        bool decoder;
        std::vector<std::pair<const char*, bool>> preferred;
        bool logs;
    } cases[] = {
        {"older model",
         false,
         1,
         0,
         false,
         {{"_ZN2nv18InitializeGraphicsEv", false}, {"_ZN2nn2vi10InitializeEv", false}},
         false},
        {"newer, HDR query, decoder",
         true,
         1,
         0,
         true,
         {{"_ZN2nv18InitializeGraphicsEv", true},
          {"_ZN2nn2vi21QueryDisplayHdrStatusEPbPNS0_15HdrOutputFormatEPtPKNS0_7DisplayE", true},
          {"_ZN2nn5movie10InitializeEv", false},
          {"_ZN2nn5movie14MediaExtractor11SetUriMediaEPKci", false}},
         true},
        {"newer, movie entry, no decoder",
         true,
         0,
         1,
         false,
         {{"_ZN2nn2vi25QueryDisplayHdrPaperWhiteEPtPKNS0_7DisplayE", false},
          {"_ZN2nn5movie10InitializeEv", false},
          {"_ZN2nn5movie14MediaExtractor11SetUriMediaEPKci", true}},
         true},
        {"newer, no movie entry, no decoder",
         true,
         0,
         0,
         false,
         {{"_ZN2nn5movie10InitializeEv", true}, {"_ZN2nn5movie14MediaExtractor11SetUriMediaEPKci", false}},
         true},
    };
    for (const Case& c : cases) {
        const qorn_test::ChildExit exit = qorn_test::run_child_case(c.name, [&] {
            hooktest::LogCapture log;
            size_t before = hle_thunk_count();
            if (c.newer) newer_model(c.hdr, c.movie_entry);
            video_decoder_replaced.store(c.decoder);
            // The network family hands its offline answer over; only newer-model titles use it.
            zelk::services::register_network();
            install_sdk_hooks();
            int bad = 0;
            for (auto [name, want] : c.preferred)
                bad += is_preferred_host_symbol(name) != want;
            bad += is_preferred_host_symbol("_ZN2nn4nifm31HandleNetworkRequestErrorResultEv") != c.newer;
            if (c.logs != log.has("newer_model: newer model: graphics system boot answered on the host"))
                bad += 100;
            // The stand-ins in place say what they answered, under the same category.
            struct Said {
                const char* symbol;
                const char* line;
            } said[] = {
                {"_ZN2nn5movie10InitializeEv", "newer_model: nn::movie::Initialize -> unavailable (no host "
                                               "video decoder): movies are left out"},
                {"_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE",
                 "newer_model: nn::vi::OpenDefaultDisplay -> host display"},
            };
            for (const Said& s : said) {
                if (!c.newer || !is_preferred_host_symbol(s.symbol)) continue;
                GuestFn body = find_host_symbol(s.symbol);
                if (!body) {
                    bad += 10000;
                    continue;
                }
                uint64_t out = 0;
                GuestContext ctx{};
                ctx.x[0] = reinterpret_cast<uint64_t>(&out);
                body(&ctx);
                if (!log.has(s.line)) bad += 10000;
            }
            if (!c.newer && hle_thunk_count() != before) bad += 1000;
            std::fflush(nullptr);
            _exit(bad ? 1 : 0);
        });
        EXPECT_EQ(exit.code, 0) << c.name;
    }
#ifndef _WIN32 // c++filt is a host program
    // The table's names are the demangled signatures it stands for.
    std::string names = qorn_test::run("echo _ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE "
                                       "_ZN2nv21GetGraphicsMemoryInfoEPNS_10MemoryInfoE | c++filt");
    EXPECT_EQ(names, "nn::vi::CreateLayer(nn::vi::Layer**, nn::vi::Display*) "
                     "nv::GetGraphicsMemoryInfo(nv::MemoryInfo*)\n");
#endif
}

TEST(RtPool, RoomAgainstAnIntervalModel) {
    constexpr uint64_t kRoom = 4096;
    RtPoolState pool;
    pool.reset(kRoom);
    std::vector<bool> used(kRoom, false);
    std::vector<uint64_t> live;
    std::mt19937 rng(1234);
    // The model: the lowest aligned start with count free units, then every maximal free run.
    auto model_fit = [&](uint64_t count, uint64_t align) -> std::optional<uint64_t> {
        for (uint64_t m = 0; m + count <= kRoom; m += align) {
            uint64_t absolute = kRtRoomStart + m;
            if (absolute % align) continue;
            bool free = true;
            for (uint64_t u = m; u < m + count && free; ++u)
                free = !used[u];
            if (free) return absolute;
        }
        return std::nullopt;
    };
    std::map<uint64_t, uint64_t> sizes;
    for (int step = 0; step < 3000; ++step) {
        if (live.empty() || rng() % 3) {
            uint64_t count = 1 + rng() % 200, align = (rng() % 2) ? 64 : 1;
            auto want = model_fit(count, align);
            auto got = pool.allocate(count, align);
            ASSERT_EQ(got.has_value(), want.has_value()) << step;
            if (!got) continue;
            ASSERT_EQ(*got, *want) << step;
            for (uint64_t u = *got - kRtRoomStart; u < *got - kRtRoomStart + count; ++u)
                used[u] = true;
            live.push_back(*got);
            sizes[*got] = count;
        } else {
            size_t i = rng() % live.size();
            uint64_t start = live[i];
            live.erase(live.begin() + static_cast<long>(i));
            ASSERT_TRUE(pool.release(start));
            ASSERT_FALSE(pool.release(start));
            for (uint64_t u = start - kRtRoomStart; u < start - kRtRoomStart + sizes[start]; ++u)
                used[u] = false;
        }
        std::map<uint64_t, uint64_t> runs;
        int64_t in_use = 0;
        for (uint64_t u = 0; u < kRoom;) {
            if (used[u]) {
                ++in_use;
                ++u;
                continue;
            }
            uint64_t v = u;
            while (v < kRoom && !used[v])
                ++v;
            runs[kRtRoomStart + u] = v - u;
            u = v;
        }
        ASSERT_EQ(pool.free_ranges(), runs) << step; // merged: never two touching free ranges
        ASSERT_EQ(pool.units_in_use(), in_use);
    }
}

TEST(RtPool, AlignedPlacementAndMerging) {
    RtPoolState pool;
    pool.reset(0x1000);
    ASSERT_EQ(pool.allocate(0x10, 1), kRtRoomStart);
    ASSERT_TRUE(pool.release(kRtRoomStart)); // back to one range
    ASSERT_EQ(pool.allocate(0x10, 1), kRtRoomStart);
    // The room's first free range starts at 0x400010: 16 units aligned to 64 go to 0x400040.
    EXPECT_EQ(pool.allocate(16, 64), 0x400040u);
    EXPECT_EQ(pool.free_ranges().at(0x400010), 0x30u);
    EXPECT_EQ(pool.allocate(0x30, 1), 0x400010u);
    // Two neighbours freed leave one merged range.
    ASSERT_TRUE(pool.release(0x400010));
    ASSERT_TRUE(pool.release(0x400040));
    EXPECT_EQ(pool.free_ranges().at(0x400010), 0x1000u - 0x10);
    EXPECT_EQ(pool.allocate(0x2000, 1), std::nullopt);
}

namespace {
int g_sdk_calls[5];
bool g_sdk_allocate_succeeds = false;
void sdk_add_range(GuestContext*) {
    ++g_sdk_calls[0];
}
void sdk_allocate(GuestContext* ctx) {
    ++g_sdk_calls[1];
    ctx->x[0] = g_sdk_allocate_succeeds ? 1 : 0;
    ctx->x[30] = 0xBAD; // the SDK may change the link register: the caller's comes back
}
void sdk_free(GuestContext*) {
    ++g_sdk_calls[3];
}
void sdk_finalize(GuestContext*) {
    ++g_sdk_calls[4];
}
bool probe_rt_pool(uint64_t, uint64_t* size, uint32_t* flags) {
    *size = 0x3F000000;
    *flags = 1;
    return true;
}
void lift(const char* symbol, GuestFn fn) {
    uint64_t a = find_guest_symbol(symbol);
    ASSERT_NE(a, 0u) << symbol;
    register_lifted_function(a, fn);
}
} // namespace

TEST(RtPool, AllocatorReplacementsAroundTheSdk) {
    hooktest::LogCapture log;
    Sdk sdk = load_sdk();
    ASSERT_NE(sdk.image, nullptr);
    lift("_ZN2nn3mem19NumberLineAllocator8AddRangeEii", sdk_add_range);
    lift("_ZN2nn3mem19NumberLineAllocator8AllocateEPiii", sdk_allocate);
    lift("_ZN2nn3mem19NumberLineAllocator8AllocateEPii", sdk_allocate);
    lift("_ZN2nn3mem19NumberLineAllocator4FreeEi", sdk_free);
    lift("_ZN2nn3mem19NumberLineAllocator8FinalizeEv", sdk_finalize);
    set_setting("qorn", "rt_pool_overflow_mb", "5000");
    set_rt_pool_probe(probe_rt_pool);
    install_rt_pool_overflow();
    EXPECT_EQ(rt_pool_overflow_units(), 3072u * 4096);
    EXPECT_TRUE(is_preferred_host_symbol("_ZN2nn3mem19NumberLineAllocator4FreeEi"));

    uint64_t allocator = find_guest_symbol("pool_allocator"), out = find_guest_symbol("alloc_out");
    GuestContext ctx{};
    ctx.x[0] = allocator;
    ctx.x[1] = 0;
    ctx.x[2] = kRtPoolUnits;
    rt_pool_add_range(&ctx);
    EXPECT_EQ(g_sdk_calls[0], 1);
    EXPECT_TRUE(log.has(
        "render-target pool (1008 MiB, flags 0x1): what its allocator cannot place goes to offsets 1024 to "
        "4096 MiB, with GPU memory of its own ([qorn] rt_pool_overflow_mb = 3072)"));

    ctx = GuestContext{};
    ctx.x[0] = allocator;
    ctx.x[1] = out;
    ctx.x[2] = 16;
    ctx.x[3] = 64;
    ctx.x[30] = 0x7100000040;
    rt_pool_allocate_aligned(&ctx);
    EXPECT_EQ(ctx.x[0], 1u);
    EXPECT_EQ(ctx.x[30], 0x7100000040u);
    EXPECT_EQ(*reinterpret_cast<uint32_t*>(out), 0x400000u);
    EXPECT_TRUE(log.has("render-target pool full: 4 KiB placed past it at offset 0x40000000"));

    // The SDK's success is left alone.
    g_sdk_allocate_succeeds = true;
    ctx.x[0] = allocator;
    rt_pool_allocate(&ctx);
    EXPECT_EQ(*reinterpret_cast<uint32_t*>(out), 0x400000u);
    g_sdk_allocate_succeeds = false;

    // Frees in the room never reach the SDK; below it they always do.
    struct FreeCase {
        uint64_t offset;
        int sdk_calls;
    } frees[] = {{0x400000, 0}, {0x400000, 1}, {0x3FFFFF, 1}};
    for (const FreeCase& f : frees) {
        int before = g_sdk_calls[3];
        ctx.x[0] = allocator;
        ctx.x[1] = f.offset;
        rt_pool_free(&ctx);
        EXPECT_EQ(g_sdk_calls[3] - before, f.sdk_calls) << std::hex << f.offset;
    }
    ctx.x[0] = allocator;
    rt_pool_finalize(&ctx);
    EXPECT_EQ(g_sdk_calls[4], 1);
    // After Finalize the room is gone: a failed SDK allocation stays failed.
    ctx.x[0] = allocator;
    ctx.x[1] = out;
    ctx.x[2] = 16;
    rt_pool_allocate(&ctx);
    EXPECT_EQ(ctx.x[0], 0u);
}

namespace {
void sdk_core_number(GuestContext* ctx) {
    ctx->x[0] = 3;
}
void sdk_core_mask(GuestContext* ctx) {
    ctx->x[0] = 0x3F;
}
} // namespace

TEST(SdkCoreQueries, LogsAndTheConfiguredAnswer) {
    hooktest::LogCapture log;
    Sdk sdk = load_sdk();
    ASSERT_NE(sdk.image, nullptr);
    lift("_ZN2nn2os20GetCurrentCoreNumberEv", sdk_core_number);
    lift("_ZN2nn2os26GetThreadAvailableCoreMaskEv", sdk_core_mask);
    set_setting("sched", "core_number_at", "7100001234:5");
    set_setting("kernel", "thread_log", "1");
    kernel::install_thread_hooks();

    GuestContext ctx{};
    for (int i = 0; i < 41; ++i) {
        available_core_mask_hook(&ctx);
        EXPECT_EQ(ctx.x[0], 0x3Fu);
    }
    EXPECT_TRUE(log.has("GetThreadAvailableCoreMask #40 by ? -> 0x3f; caller"));
    EXPECT_FALSE(log.has("GetThreadAvailableCoreMask #41 "));

    ctx.x[30] = 0x7100001234;
    core_number_at(&ctx);
    EXPECT_EQ(ctx.x[0], 5u);
    EXPECT_TRUE(log.has("core_number_at: GetCurrentCoreNumber from 0x7100001234 answers 5 (the SDK says 3)"));
    ctx.x[30] = 0x7100002000;
    for (int i = 0; i < 70; ++i) {
        core_number_at(&ctx);
        EXPECT_EQ(ctx.x[0], 3u);
    }
    for (int n : {1, 20, 32, 64})
        EXPECT_TRUE(log.has("GetCurrentCoreNumber #" + std::to_string(n) + " by")) << n;
    for (int n : {21, 31, 33, 70})
        EXPECT_FALSE(log.has("GetCurrentCoreNumber #" + std::to_string(n) + " by")) << n;
}
