// The proc table and the shell: stable addresses asked for from a guest thread, signature
// checks, extra and unknown names, the logging stub and its argument text.
#include "core/log.h"
#include "gfx/nvn/api/nvn_proc_table.h"
#include "gfx/support/nvn_support.h"
#include "guest/hle_thunks.h"
#include "kernel/svc_table.h"
#include "support/log_capture.h"

#include "kernel/kernel_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <set>
#include <string>
#include <vector>

using namespace zelk::nvn;
using nvn_test::call;

namespace {

// The entry points outside the table that the game may ask for, as the table's notes name them.
const std::vector<std::string>& extra_names() {
    // The list is built once by the lambda, 25 names here plus 42 DLSS names appended below, 67 in
    // all. Adding names needs care, because the answer arrays leave room for only 96 beyond the
    // table's rows.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v = {"nvnCommandBufferSetRecordingMode",
                                      "nvnCommandBufferEvaluateDlss",
                                      "nvnCommandBufferPushDebugGroupGraphics",
                                      "nvnCommandBufferPushDebugGroupCompute",
                                      "nvnCommandBufferPopDebugGroupGraphics",
                                      "nvnCommandBufferPopDebugGroupCompute",
                                      "nvnCommandBufferPushGraphicsConstants",
                                      "nvnCommandBufferPushComputeConstants",
                                      "nvnCommandBufferPushGraphicsConstantsDeferred",
                                      "nvnCommandBufferPushComputeConstantsDeferred",
                                      "nvnCommandBufferSetComputeOverlapMode",
                                      "nvnCommandBufferSetZCullZF32CompressionEnable",
                                      "nvnQueueBuilderSetPrimaryQueue",
                                      "nvnProgramBuilderSetDefaults",
                                      "nvnProgramBuilderSetDevice",
                                      "nvnProgramBuilderGetDevice",
                                      "nvnProgramBuilderSetShaders",
                                      "nvnProgramBuilderGetShaders",
                                      "nvnProgramBuilderGetShaderCount",
                                      "nvnProgramBuilderSetSampleShading",
                                      "nvnProgramBuilderGetSampleShading",
                                      "nvnProgramBuilderSetSubroutineLinkage",
                                      "nvnProgramBuilderGetSubroutineLinkage",
                                      "nvnProgramBuilderGetSubroutineLinkageCount",
                                      "nvnProgramInitializeFromBuilder"};
        const char* dlss[] = {"nvnDlssNetworkBuilderGetDevice",
                              "nvnDlssNetworkBuilderGetMaxEvaluationEntries",
                              "nvnDlssNetworkBuilderGetMemory",
                              "nvnDlssNetworkBuilderGetOptimalSettings",
                              "nvnDlssNetworkBuilderGetOutputResolution",
                              "nvnDlssNetworkBuilderGetStorageSize",
                              "nvnDlssNetworkBuilderGetTextureIDs",
                              "nvnDlssNetworkBuilderGetTexturePool",
                              "nvnDlssNetworkBuilderSetDefaults",
                              "nvnDlssNetworkBuilderSetDevice",
                              "nvnDlssNetworkBuilderSetFlags",
                              "nvnDlssNetworkBuilderSetMaxEvaluationEntries",
                              "nvnDlssNetworkBuilderSetMethod",
                              "nvnDlssNetworkBuilderSetOutputResolution",
                              "nvnDlssNetworkBuilderSetPreset",
                              "nvnDlssNetworkBuilderSetStorage",
                              "nvnDlssNetworkBuilderSetTextureIDs",
                              "nvnDlssNetworkFinalize",
                              "nvnDlssNetworkInitialize",
                              "nvnDlssNetworkResize",
                              "nvnDlssParametersGetBiasCurrentColorSubrectangleBase",
                              "nvnDlssParametersGetDepthSubrectangleBase",
                              "nvnDlssParametersGetInputColorSubrectangleBase",
                              "nvnDlssParametersGetInputSubrectangleSize",
                              "nvnDlssParametersGetMotionVectorScale",
                              "nvnDlssParametersGetMotionVectorSubrectangleBase",
                              "nvnDlssParametersGetOutputSubrectangleBase",
                              "nvnDlssParametersGetPreExposure",
                              "nvnDlssParametersSetBiasCurrentColorSubrectangleBase",
                              "nvnDlssParametersSetDefaults",
                              "nvnDlssParametersSetDepthSubrectangleBase",
                              "nvnDlssParametersSetEvaluationIndex",
                              "nvnDlssParametersSetHistoryReset",
                              "nvnDlssParametersSetInputColor",
                              "nvnDlssParametersSetInputColorSubrectangleBase",
                              "nvnDlssParametersSetInputSubrectangleSize",
                              "nvnDlssParametersSetJitterOffset",
                              "nvnDlssParametersSetMotionVectorScale",
                              "nvnDlssParametersSetMotionVectorSubrectangleBase",
                              "nvnDlssParametersSetOutputSubrectangleBase",
                              "nvnDlssParametersSetOverlayDebugLayer",
                              "nvnDlssParametersSetPreExposure"};
        v.insert(v.end(), std::begin(dlss), std::end(dlss));
        return v;
    }();
    return names;
}

// What the guest thread found, in guest memory: per name the address from nvnBootstrapLoader
// and from nvnDeviceGetProcAddress, asked twice each.
struct Answers {
    // One slot per asked name: the table's rows come first, in row order, then the extras. With
    // 544 rows that makes 640 slots, of which 611 are used.
    uint64_t first[kNvnProcCount + 96];
    uint64_t second[kNvnProcCount + 96];
    uint64_t via_device[kNvnProcCount + 96];
    // Written last by the guest thread, so the value 1 proves that all three arrays are filled.
    // The test reads this before it trusts any address.
    uint32_t done;
};
// Points into guest memory that the test allocates before it starts the thread; the guest code
// writes through it without a check.
Answers* g_answers = nullptr;
// Borrowed pointers into the strings of the test's local vector, so that vector has to outlive the
// guest thread's run.
uint64_t g_names[kNvnProcCount + 96]; // host strings: guest memory lies at its own addresses
size_t g_name_count = 0;

// Guest code: asks the shell for nvnDeviceGetProcAddress through nvnBootstrapLoader, then for
// every name through both.
void guest_asks(GuestContext* c) {
    // The loader's address is the one thing taken from the host side; each other address used here
    // is obtained by a guest call, as a game would get it.
    const uint64_t loader = zelk::hle_address("nvnBootstrapLoader");
    // Makes one guest call: the arguments go into X0 and X1, a return address in the guest code
    // range into X30, and the result comes back in X0. Both argument registers are set anew each
    // time because the previous call's answer has overwritten X0.
    auto ask = [&](uint64_t fn, uint64_t x0, uint64_t x1) {
        c->x[0] = x0;
        c->x[1] = x1;
        c->x[30] = 0x7100000104;
        call_indirect(c, fn);
        return c->x[0];
    };
    // The loader takes the name in X0, while the function it returns takes a device in X0 and the
    // name in X1. That is why the later calls through get_proc pass the name as the second
    // argument, with 0 for the device.
    const uint64_t get_proc = ask(loader, reinterpret_cast<uint64_t>("nvnDeviceGetProcAddress"), 0);
    // The rounds are the outer loop so that a name is asked for again only after all the names
    // have been asked for once. An address that moved because later names were looked up would
    // then differ between first and second.
    for (size_t round = 0; round < 2; ++round)
        for (size_t i = 0; i < g_name_count; ++i)
            (round ? g_answers->second : g_answers->first)[i] = ask(loader, g_names[i], 0);
    for (size_t i = 0; i < g_name_count; ++i)
        g_answers->via_device[i] = ask(get_proc, 0, g_names[i]);
    g_answers->done = 1;
}

} // namespace

// Runs guest_asks on a real guest thread, waits for it to end, then compares the three sets of
// addresses on the host side. The lookups thus go through the same call path as game code instead
// of a direct host call.
TEST(NvnShell, AGuestThreadGetsStableAddressesForEveryNameInRowOrder) {
    std::vector<std::string> names;
    for (size_t i = 0; i < kNvnProcCount; ++i)
        names.push_back(nvn_proc_row(i).name);
    for (const std::string& e : extra_names())
        names.push_back(e);
    // Has to stop the test here, before the loop below writes into the fixed-size g_names; an
    // extra name past the 96 spare slots would otherwise land outside the array.
    ASSERT_LE(names.size(), kNvnProcCount + 96);
    // The pointers are taken only once the vector is complete. Another push_back could reallocate
    // it, and a short string keeps its characters inside the string object, so its c_str() would
    // move with it.
    for (size_t i = 0; i < names.size(); ++i)
        g_names[i] = reinterpret_cast<uint64_t>(names[i].c_str());
    g_name_count = names.size();
    install_nvn_shell();
    nvn_test::install_procs();
    g_answers = reinterpret_cast<Answers*>(ktest::guest_alloc(sizeof(Answers)));
    ASSERT_NE(g_answers, nullptr);

    ktest::Svc s;
    // The new thread's entry is guest_asks, lifted to an address that guest code can run. The call
    // returns its result code in X0 and the thread handle in X1, which is read on the next line
    // before another call can replace it.
    ASSERT_EQ(s(0x08, {0, ktest::lift(guest_asks), 0, 0, 44, static_cast<uint64_t>(-2)}), 0u);
    const uint32_t thread = static_cast<uint32_t>(s.x(1));
    ASSERT_EQ(s(0x09, {thread}), 0u);
    // The wait takes the guest address of an array of 32-bit handles and a count, here 1, so the
    // handle is copied into guest memory first instead of being passed by value.
    uint64_t handles = ktest::guest_alloc(0x1000);
    std::memcpy(reinterpret_cast<void*>(handles), &thread, 4);
    ASSERT_EQ(s(0x18, {0, handles, 1, 30000000000ull}), 0u);
    // An assertion, not an expectation: if the guest code had stopped part way, the comparisons
    // below would only report unfilled slots.
    ASSERT_EQ(g_answers->done, 1u);

    // Row 0's address is the base that the spacing check measures the other rows from.
    const uint64_t row0 = g_answers->first[0];
    EXPECT_NE(row0, 0u);
    std::set<uint64_t> distinct;
    for (size_t i = 0; i < g_name_count; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_NE(g_answers->first[i], 0u);
        EXPECT_EQ(g_answers->first[i], g_answers->second[i]);
        EXPECT_EQ(g_answers->first[i], g_answers->via_device[i]);
        if (i < kNvnProcCount) {
            // Row 5, for example, has to lie at row0 + 80. Only table rows are held to this
            // spacing; the extras need just a stable, non-zero address of their own.
            EXPECT_EQ(g_answers->first[i], row0 + 16 * i) << "rows 16 bytes apart in row order";
        }
        distinct.insert(g_answers->first[i]);
    }
    // An address shared by two names would make the set smaller than the number of names, even if
    // each name had passed the checks in the loop.
    EXPECT_EQ(distinct.size(), g_name_count);
    s(0x16, {thread});
}

TEST(NvnShell, TableShapeAndNameIndex) {
    EXPECT_EQ(nvn_proc_count(), 544u);
    EXPECT_STREQ(nvn_proc_row(0).name, "nvnDeviceBuilderSetDefaults");
    EXPECT_STREQ(nvn_proc_row(5).name, "nvnDeviceGetProcAddress");
    EXPECT_STREQ(nvn_proc_row(477).name, "nvnBootstrapLoader");
    // An index past the last row, such as 600 of 544, yields row 0 and not a null or a read beyond
    // the table. A caller therefore can't detect the end of the table from the returned row.
    EXPECT_STREQ(nvn_proc_row(600).name, "nvnDeviceBuilderSetDefaults");
    EXPECT_EQ(nvn_proc_index(nullptr), -1);
    EXPECT_EQ(nvn_proc_index("nvnNoSuchThing"), -1);
    // Tallies indexed directly by the return-class character and by the origin number, so classes
    // have to stay within ASCII and origins below 8.
    size_t letters[128] = {}, origins[8] = {};
    for (size_t i = 0; i < kNvnProcCount; ++i) {
        const NvnProcRow& r = nvn_proc_row(i);
        // The round trip from row to name and back also proves the names unique: of two rows with
        // the same name, one would get the other's index.
        EXPECT_EQ(nvn_proc_index(r.name), static_cast<int32_t>(i));
        ++letters[static_cast<unsigned char>(r.ret)];
        ++origins[r.origin];
        // An open signature is open on both sides: a row with '?' as its result has '?' as its
        // arguments too, and neither occurs alone.
        EXPECT_EQ(r.ret == '?', r.args[0] == '?') << r.name;
    }
    // These seven counts add up to 544, so no row has any other return class. Changing one row's
    // class shifts two of the numbers.
    EXPECT_EQ(letters['v'], 317u);
    EXPECT_EQ(letters['i'], 99u);
    EXPECT_EQ(letters['l'], 42u);
    EXPECT_EQ(letters['p'], 11u);
    EXPECT_EQ(letters['S'], 5u);
    EXPECT_EQ(letters['f'], 5u);
    EXPECT_EQ(letters['?'], 65u);
    // The five origin counts add up to 544 as well, which leaves origins 0, 5 and 7 without rows.
    EXPECT_EQ(origins[3], 465u);
    EXPECT_EQ(origins[1], 14u);
    EXPECT_EQ(origins[2], 38u);
    EXPECT_EQ(origins[4], 25u);
    EXPECT_EQ(origins[6], 2u);
}

namespace {
void answer_77(GuestContext* c) {
    // A value the logging stub can't produce, since the stub answers 0; seeing 0x77 in X0 means
    // this function ran.
    c->x[0] = 0x77;
}

// A table row still answered by its stub with a closed signature: the first one, or the last.
const NvnProcRow& stub_row(bool last) {
    // The answer depends on what is bound at the moment of the call, so a test has to ask before
    // it binds further rows.
    const NvnProcRow* found = nullptr;
    for (size_t i = 0; i < kNvnProcCount; ++i) {
        const NvnProcRow& r = nvn_proc_row(i);
        // Rows with '?' have no signature to format or check against, and an 'f' result travels in
        // a vector register, where the X0 checks of the tests below would say nothing about it.
        if (nvn_proc_implemented(i) || r.ret == '?' || r.ret == 'f') continue;
        found = &r;
        // For the first row the search ends here; for the last it runs on, and found keeps being
        // replaced until the table ends.
        if (!last) break;
    }
    EXPECT_NE(found, nullptr);
    return *found;
}
} // namespace

// The resource-object families: texture builders, textures, views, pools, samplers, states, programs.
bool resource_object(const std::string& n) {
    static const char* const kPrefixes[] = {
        "nvnTexture",           "nvnSampler",           "nvnBlendState",       "nvnColorState",
        "nvnChannelMaskState",  "nvnDepthStencilState", "nvnMultisampleState", "nvnPolygonState",
        "nvnVertexAttribState", "nvnVertexStreamState", "nvnProgram"};
    // rfind with position 0 can match only at the start of the name, so this is a prefix test.
    // "nvnTexture" therefore also takes in nvnTextureBuilderSetStride and
    // nvnTexturePoolSetDebugLabel.
    for (const char* p : kPrefixes)
        if (n.rfind(p, 0) == 0) return true;
    return false;
}

// The window entries of the present path (the HDR ones wait for the picture output).
bool present_entry(const std::string& n) {
    // Whole names are listed instead of a prefix because not every window entry belongs here:
    // nvnWindowBuilderGetColorSpace is absent, and "nvnWindow" as a prefix would claim it.
    static const char* const kNames[] = {
        "nvnWindowBuilderSetDevice", "nvnWindowBuilderSetDefaults", "nvnWindowBuilderSetNativeWindow",
        "nvnWindowBuilderSetTextures", "nvnWindowBuilderSetPresentInterval",
        "nvnWindowBuilderGetNativeWindow", "nvnWindowBuilderGetPresentInterval", "nvnWindowFinalize",
        "nvnWindowSetDebugLabel", "nvnWindowAcquireTexture", "nvnWindowGetNativeWindow",
        "nvnWindowGetPresentInterval", "nvnWindowSetPresentInterval", "nvnWindowSetCrop", "nvnWindowGetCrop",
        "nvnWindowBuilderGetDevice", "nvnWindowBuilderGetNumTextures", "nvnWindowBuilderGetTexture",
        "nvnWindowBuilderSetNumActiveTextures", "nvnWindowBuilderGetNumActiveTextures",
        "nvnWindowGetNumTextures", "nvnWindowSetNumActiveTextures", "nvnWindowGetNumActiveTextures",
        // The HDR entry points of windows and builders.
        "nvnWindowBuilderSetColorSpace", "nvnWindowBuilderSetHdrDisplayMetadata",
        "nvnWindowBuilderSetHdrContentMetadata", "nvnWindowBuilderGetHdrDisplayMetadata",
        "nvnWindowBuilderGetHdrContentMetadata", "nvnWindowSetHdrDisplayMetadata",
        "nvnWindowSetHdrContentMetadata", "nvnWindowGetHdrDisplayMetadata", "nvnWindowGetHdrContentMetadata"};
    for (const char* k : kNames)
        if (n == k) return true;
    return false;
}

TEST(NvnShell, SignatureChecks) {
    // Capturing starts before the entry points are installed; a complaint made during their
    // registration would otherwise be missed and the check below would pass without meaning.
    qorn_test::LogCapture log(zelk::LOG_DEBUG,
                              qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT, "nvnsig");
    nvn_test::install_procs();
    EXPECT_FALSE(log.has("implementation of"))
        << "every registration of the built families passes its check\n"
        << log.text();
    // Every row of the families built here is implemented.
    for (size_t i = 0; i < kNvnProcCount; ++i) {
        std::string n = nvn_proc_row(i).name;
        bool ours =
            n.rfind("nvnDevice", 0) == 0 || n.rfind("nvnSync", 0) == 0 || n.rfind("nvnEvent", 0) == 0 ||
            n.rfind("nvnMemoryPool", 0) == 0 || n.rfind("nvnBuffer", 0) == 0 || n.rfind("nvnQueue", 0) == 0 ||
            present_entry(n) || n == "nvnBootstrapLoader" || n == "nvnLoadCProcs" ||
            n == "nvnSetExternalDebuggerEnabledNVX" || n == "nvnCommandBufferInitialize" ||
            n == "nvnWindowInitialize" || n == "nvnSamplerInitialize" || n == "nvnSamplerFinalize" ||
            n.rfind("nvnCommandBuffer", 0) == 0 || n == "nvnProgramInitialize" || n == "nvnProgramFinalize" ||
            n == "nvnProgramSetDebugLabel" || n == "nvnProgramSetShaders" || n == "nvnProgramSetShadersExt" ||
            n == "nvnTextureInitialize" || n == "nvnTextureFinalize" || resource_object(n);
        // Compared for equality, so it fails both ways: for a listed row left as a stub and for a
        // bound row that the list doesn't name. It has to run before the cases below, which bind
        // further rows.
        EXPECT_EQ(nvn_proc_implemented(i), ours) << n;
    }

    // The letters are the classes that the implementation claims for its result and its arguments,
    // to be compared with the table row of that name; accepted is the verdict expected from the
    // registration.
    struct Case {
        const char* name;
        char ret;
        const char* args;
        bool accepted;
    };
    // The cases mark out how far classes may differ. An l may stand for a p or an S, but an i may
    // not stand for an l or an f. A p result for a v row passes only for the two named entry
    // points, as nvnTextureBuilderSetDefaults shows by being refused.
    const Case cases[] = {
        {"nvnTextureBuilderSetStride", 'v', "pi", false},           // i is not l
        {"nvnTexturePoolSetDebugLabel", 'v', "pl", true},           // pl for pp
        {"nvnCommandBufferBindSeparateTexture", 'v', "piil", true}, // l for S
        {"nvnCommandBufferSetPatchSize", 'v', "pii", false},        // one argument too many
        {"nvnCommandBufferSetPointSize", 'v', "pi", false},         // i is not f
        {"nvnWindowBuilderGetColorSpace", 'f', "fff", true},        // open signature: anything binds
        {"nvnMemoryPoolBuilderGetMemory", 'p', "p", true},          // p for v, named exception
        {"nvnCommandBufferGetMemoryCallbackData", 'p', "p", true},  // p for v, named exception
        {"nvnTextureBuilderSetDefaults", 'p', "p", false},          // p for v elsewhere
        {"nvnSamplerGetLodBias", 'i', "p", false},                  // f result
        {"nvnNotInTheTable", 'v', "p", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This is -1 for the name outside the table, which then skips the check on the row's
        // state, as there is no row to look at.
        int32_t row = nvn_proc_index(c.name);
        // Read before the attempt, because install_procs has already bound many of these rows. A
        // refused case such as nvnTextureBuilderSetStride still counts as implemented afterwards,
        // through its earlier binding.
        const bool was_implemented = row >= 0 && nvn_proc_implemented(static_cast<size_t>(row));
        EXPECT_EQ(register_nvn_proc(c.name, answer_77, c.ret, c.args), c.accepted);
        if (row >= 0) {
            // A refused registration leaves the row as it was.
            EXPECT_EQ(nvn_proc_implemented(static_cast<size_t>(row)), c.accepted || was_implemented);
        }
    }
    EXPECT_TRUE(
        log.has("implementation of nvnTextureBuilderSetStride has classes v(pi) but the table says v(pl)"));
    EXPECT_TRUE(log.has("implementation of nvnNotInTheTable: not an NVN entry point of the table"));
    EXPECT_FALSE(register_nvn_extra("nvnDeviceInitialize", answer_77)) << "a table name is no extra";
    EXPECT_FALSE(register_nvn_extra(nullptr, answer_77));
    // Binding without a function is refused, so a row can't end up marked as implemented with
    // nothing to call.
    EXPECT_FALSE(bind_nvn_proc("nvnCommandBufferSetPatchSize", nullptr));
}

// An address taken while the row is a stub runs the implementation once bound. Only the shell
// is installed: with every family of the back end in place no closed-signature stub is left.
TEST(NvnShell, AnAddressTakenWhileAStubRunsTheImplementationBoundLater) {
    install_nvn_shell();
    GuestContext c{};
    // The name is picked while the row is still a stub; after the binding below, stub_row would no
    // longer return it.
    const char* late = stub_row(true).name;
    const uint64_t before = nvn_proc_address(late);
    // A non-zero X0 goes in so that the 0 found after the call has to come from the stub and can't
    // be a leftover.
    c.x[0] = 5;
    call_indirect(&c, before);
    EXPECT_EQ(c.x[0], 0u) << "the stub answers 0";
    ASSERT_TRUE(bind_nvn_proc(late, answer_77));
    // Games keep the pointers they fetched at start-up, so binding has to change what runs behind
    // the address and never the address itself.
    EXPECT_EQ(nvn_proc_address(late), before);
    call_indirect(&c, before);
    EXPECT_EQ(c.x[0], 0x77u);
}

TEST(NvnShell, StubTextModesAndCallLimit) {
    // Captures down to trace level because a stub's fourth call is logged there; at a higher level
    // that line could not be found.
    qorn_test::LogCapture log(
        zelk::LOG_TRACE, qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT, "nvnstub");
    install_nvn_shell();
    GuestContext c{};
    c.x[0] = 0x10;
    c.x[1] = 5;
    float f = 1.5f;
    // A single-precision argument occupies the low four bytes of its vector register, so only
    // those are written and the rest of V0 stays 0.
    std::memcpy(&c.v[0].lo, &f, 4);
    c.v[1].lo = 0x3FF8000000000000ull; // 1.5 as a double
    struct Text {
        const char* letters;
        const char* expected;
    };
    // X2 to X7 get 0xA2 to 0xA7, distinct values that show which register each printed argument
    // came from. As an i they print in decimal, 162 to 167.
    for (int i = 2; i < 8; ++i)
        c.x[i] = 0xA0 + i;
    // Integer and floating-point arguments are numbered separately: in "pif" the p is X0, the i is
    // X1 and the f is V0. Each kind has eight registers, so the ninth prints as "stack". V1 holds
    // 1.5 as a double, so "pfd" shows d=1.5, but read as a float its low four bytes are zero and
    // give f=0.
    const Text texts[] = {
        {"pif", "p=0x10 i=5 f=1.5"},
        {"?", "x0=0x10 x1=0x5 x2=0xa2 x3=0xa3 x4=0xa4 x5=0xa5 x6=0xa6 x7=0xa7"},
        {"pSl", "p=0x10 S=0x5 l=0xa2"},
        {"pfd", "p=0x10 f=1.5 d=1.5"},
        {"piiiiiiii", "p=0x10 i=5 i=162 i=163 i=164 i=165 i=166 i=167 stack"},
        {"pfffffffff", "p=0x10 f=1.5 f=0 f=0 f=0 f=0 f=0 f=0 f=0 stack"},
    };
    for (const Text& t : texts)
        EXPECT_EQ(format_stub_args(t.letters, &c), t.expected) << t.letters;
    c.v[1].lo = 0;

    // A table row's stub: three calls logged at info, the fourth at trace; X0 and V0 cleared.
    const NvnProcRow& stub = stub_row(false);
    const uint64_t row = nvn_proc_address(stub.name);
    c.x[0] = 0x10;
    // The low half is 1.5 as a float and the high half is non-zero, so the checks in the loop can
    // tell whether both halves of V0 were cleared.
    c.v[0] = {0x3FC00000u, 0x1234};
    // Formatted before the first call from the same register values that the loop sets each time;
    // if the two drift apart, the log searches below find nothing.
    const std::string shown = std::string("STUB ") + stub.name + "(" + format_stub_args(stub.args, &c) + ")";
    // The registers are refilled on each pass because every stub call clears X0 and V0, and the
    // logged arguments would otherwise change after the first call.
    for (int i = 0; i < 4; ++i) {
        c.x[0] = 0x10;
        c.x[30] = 0x7100000204;
        c.v[0] = {0x3FC00000u, 0x1234};
        call_indirect(&c, row);
        EXPECT_EQ(c.x[0], 0u);
        EXPECT_EQ(c.v[0].lo, 0u);
        EXPECT_EQ(c.v[0].hi, 0u);
    }
    // The caller shown is X30 less 4, the address of the call instruction itself: 0x7100000204 is
    // logged as 0x7100000200.
    EXPECT_TRUE(log.has(shown + " returns 0, caller=0x7100000200, call #3")) << shown;
    // The info line and the trace line are worded differently: only the former says "returns 0,".
    // Together the two checks show that call #4 was logged in the trace form alone.
    EXPECT_FALSE(log.has("returns 0, caller=0x7100000200, call #4"));
    EXPECT_TRUE(log.has(shown + " caller=0x7100000200 call #4"));

    // An unlisted nvn name in stub mode: a stub address, five calls, three warnings.
    const uint64_t before_total = unlisted_call_total();
    const uint64_t unknown = nvn_proc_address("nvnSomethingNewer");
    ASSERT_NE(unknown, 0u);
    // Asking again for the same unlisted name has to find the stub made the first time, not create
    // another.
    EXPECT_EQ(nvn_proc_address("nvnSomethingNewer"), unknown);
    for (int i = 0; i < 5; ++i) {
        c.x[0] = 1;
        call_indirect(&c, unknown);
    }
    // Measured as a difference, since the total may already include calls made earlier in the
    // process.
    EXPECT_EQ(unlisted_call_total() - before_total, 5u);
    // All five calls are counted but only the first three are written out, so a game calling such
    // a name every frame can't flood the log.
    EXPECT_EQ(log.count("UNKNOWN NVN PROC nvnSomethingNewer("), 3u);
    EXPECT_TRUE(log.has("returns 0, caller=0x7100000200, call #3"));
    EXPECT_TRUE(log.has("NVN proc requested by name: nvnSomethingNewer (not in the table): logging stub"));

    // Null and empty names answer 0 silently; a non-nvn name answers 0 with the warning.
    EXPECT_EQ(nvn_proc_address(nullptr), 0u);
    EXPECT_EQ(nvn_proc_address(""), 0u);
    // Goes through the thunk with both the device and the name null; the answer is still 0, and
    // the log prints "(null)" in place of the name.
    EXPECT_EQ(call(c, "nvnDeviceGetProcAddress", {0, 0}), 0u);
    EXPECT_TRUE(log.has("nvnDeviceGetProcAddress(\"(null)\") -> 0x0"));
    // The two spaces are deliberate: that is how the warning would read with an empty name put
    // into it.
    EXPECT_FALSE(log.has("NVN proc  requested"));
    // Even in stub mode only names starting with nvn get a logging stub; another API's name is
    // answered with 0.
    EXPECT_EQ(nvn_proc_address("glClear"), 0u);
    EXPECT_TRUE(log.has("NVN proc glClear requested: not in the table, answering null"));

    // The overlay's statistics.
    std::string stats = format_proc_statistics();
    EXPECT_NE(stats.find("544 entry points, "), std::string::npos) << stats;
    // The 4 is the number of calls made to the table stub above. The unlisted name was called five
    // times yet doesn't lead this list, so its calls are kept apart.
    EXPECT_NE(stats.find(std::string("Most called stubs\n       4  ") + stub.name + "\n"), std::string::npos)
        << stats;
    EXPECT_GE(stub_rows_called(), 1u);
}

TEST(NvnShell, UnknownModeNullAnswersZeroAndMixedCaseStaysStub) {
    struct Mode {
        const char* value;
        bool null_mode;
    };
    // Only the all-lower and all-upper spellings select the null mode; any other text tried here,
    // mixed case and empty included, falls back to the stub mode.
    for (Mode m :
         {Mode{"null", true}, Mode{"NULL", true}, Mode{"Null", false}, Mode{"stub", false}, Mode{"", false}})
        EXPECT_EQ(unknown_mode_from_text(m.value), m.null_mode) << m.value;
    // The mode is read once per process: the null mode runs in a fresh child of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style runs the test binary again for the child, so the variable is set before
    // anything there has read the mode. Exit code 0 needs all four conditions: the unlisted nvn
    // name answers 0 and is logged, a table name still has an address, and glClear answers 0.
    EXPECT_EXIT(
        {
            setenv("ZELK_NVN_UNKNOWN", "NULL", 1);
            qorn_test::LogCapture log(zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC, "nvnnull");
            bool ok = nvn_proc_address("nvnSomethingNewer") == 0 &&
                      log.has("NVN proc nvnSomethingNewer requested: not in the table, answering null") &&
                      nvn_proc_address("nvnDeviceInitialize") != 0 && nvn_proc_address("glClear") == 0;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
