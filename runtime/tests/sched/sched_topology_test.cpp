// Host cores from sysfs trees and the console-core model built on them.
#include "kernel/console_core_model.h"
#include "platform/cpu_topology.h"
#include "sched_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>

using namespace zelk;
using namespace zelk::kernel;
using platform::HostCore;
using platform::NamedLockResult;
using sched_test::FakeCpu;

namespace {

// Writes small sysfs trees to disk, reads them back as host cores and builds the console-core
// model from them. FakeSlots takes the place of the named locks, so a test decides which slots
// look held and can see which names were tried. inputs_for joins a core list, a process mask and
// such a claim function into the model's input. The results are checked as processor masks and log
// lines, and one case compares the reader with lscpu on the real machine.
std::vector<FakeCpu> two_cores_four_threads() {
    return {{0, "0,2"}, {1, "1,3"}, {2, "0,2"}, {3, "1,3"}};
}

// 8 performance cores with two threads each (0-15), 8 efficiency cores (16-23).
std::vector<FakeCpu> hybrid_8p_8e() {
    std::vector<FakeCpu> cpus;
    for (int c = 0; c < 16; ++c) {
        // Clearing the lowest bit gives the first processor of the pair: 5 becomes 4, so
        // processors 4 and 5 both list "4-5".
        int first = c & ~1;
        cpus.push_back({c, std::to_string(first) + "-" + std::to_string(first + 1)});
    }
    for (int c = 16; c < 24; ++c)
        cpus.push_back({c, std::to_string(c)});
    return cpus;
}

// Writes the tree and reads it at once. temp_dir empties the folder of the same tag first, so
// files of an earlier tree cannot mix with this one.
platform::HostCoreList read_tree(const char* tag, const std::vector<FakeCpu>& cpus, const std::string& online,
                                 const std::string& big = "", const std::string& atom = "") {
    auto root = sched_test::make_sysfs(sched_test::temp_dir(tag), cpus, online, big, atom);
    return platform::read_host_cores(root.string());
}

// Every slot free, or the first `held` slots held by others; names() records the names tried.
struct FakeSlots {
    int held = 0;
    std::vector<std::string> names;
    std::set<std::string> taken;
    NamedLockResult operator()(const std::string& name) {
        names.push_back(name);
        // The name is recorded before this check, so the list size is the number of the current
        // try: held = 1 refuses the first try and lets the second through. A name already handed
        // out is refused as well.
        if (static_cast<int>(names.size()) <= held || taken.count(name)) return NamedLockResult::Existed;
        taken.insert(name);
        return NamedLockResult::Created;
    }
};

CoreModelInputs inputs_for(const platform::HostCoreList& list, uint64_t process_mask, int n,
                           FakeSlots* slots) {
    CoreModelInputs in;
    in.core_count = n;
    in.cores = list.cores;
    in.process_mask = process_mask;
    // Keeps a pointer, so the caller sees the names tried; the FakeSlots must outlive every use of
    // these inputs.
    in.claim = [slots](const std::string& name) { return (*slots)(name); };
    return in;
}

} // namespace

TEST(HostCores, FakeTreesGiveCoresAndClasses) {
    auto two = read_tree("two", two_cores_four_threads(), "0-3");
    ASSERT_EQ(two.cores.size(), 2u);
    EXPECT_EQ(two.cores[0].mask, 0x5u);
    EXPECT_EQ(two.cores[1].mask, 0xAu);

    auto hybrid = read_tree("hybrid", hybrid_8p_8e(), "0-23", "0-15", "16-23");
    ASSERT_EQ(hybrid.cores.size(), 16u);
    for (int i = 0; i < 8; ++i) {
        // Cores are expected in order of their first processor: core 3 has processors 6 and 7,
        // mask 0xC0, and core 8 is processor 16 alone. The higher class is the faster one.
        EXPECT_EQ(hybrid.cores[i].mask, 3ull << (2 * i));
        EXPECT_EQ(hybrid.cores[i].efficiency_class, 1);
    }
    for (int i = 8; i < 16; ++i) {
        EXPECT_EQ(hybrid.cores[i].mask, 1ull << (8 + i));
        EXPECT_EQ(hybrid.cores[i].efficiency_class, 0);
    }

    // Capacities rank the cores when there are no hybrid lists; offline processors drop out.
    auto caps = read_tree(
        "caps", {{0, "0", 1024}, {1, "1", 1024}, {2, "2", 446}, {3, "3", 446}, {4, "4", 446}}, "0-3");
    // Five processors are described but the online list ends at 3, so four cores remain: capacity
    // 1024 gives class 1 and 446 gives class 0.
    ASSERT_EQ(caps.cores.size(), 4u);
    EXPECT_EQ(caps.cores[0].efficiency_class, 1);
    EXPECT_EQ(caps.cores[3].efficiency_class, 0);
}

TEST(HostCores, ThisMachineMatchesLscpu) {
    std::map<int, uint64_t> by_core;
    FILE* p = popen("lscpu -p=CPU,CORE,ONLINE 2>/dev/null", "r");
    ASSERT_NE(p, nullptr);
    char line[256];
    while (std::fgets(line, sizeof line, p)) {
        int cpu, core;
        char online;
        // The order matters: online and cpu are looked at only after sscanf has filled all three
        // fields. Processors from 64 up are skipped because they have no bit in a 64-bit mask.
        if (line[0] == '#' || std::sscanf(line, "%d,%d,%c", &cpu, &core, &online) != 3 || online != 'Y' ||
            cpu >= 64)
            continue;
        by_core[core] |= 1ull << cpu;
    }
    pclose(p);
    // popen succeeds once the shell starts, so a machine without lscpu is noticed only here, by
    // the empty map.
    ASSERT_FALSE(by_core.empty());
    std::set<uint64_t> expected;
    for (const auto& [core, mask] : by_core)
        expected.insert(mask);
    // Only the sets of masks are compared, so the two sources may number or order the cores
    // differently.
    std::set<uint64_t> got;
    for (const HostCore& c : platform::read_host_cores().cores)
        got.insert(c.mask);
    EXPECT_EQ(got, expected);
}

TEST(HostCores, CpuListParsing) {
    struct Case {
        const char* text;
        // In the third row bits 1 and 2 give 0x6, bit 8 gives 0x100, and bits 10 and 11 give
        // 0xC00, together 0xD06. A range that runs past 63 keeps just the part that fits.
        uint64_t mask;
    } cases[] = {{"0-3", 0xF}, {"0,2", 0x5}, {"1-2,8,10-11", 0xD06}, {"", 0}, {"63-65", 1ull << 63}};
    for (const Case& c : cases)
        EXPECT_EQ(platform::parse_cpu_list_mask(c.text), c.mask) << c.text;
}

TEST(ConsoleCoreModel, TwoCoresFourThreadsUsesSmtSiblings) {
    sched_test::LogCapture log("smt");
    auto list = read_tree("smt_tree", two_cores_four_threads(), "0-3");
    FakeSlots slots;
    ConsoleCoreModel m = build_console_core_model(inputs_for(list, 0xF, 3, &slots));
    ASSERT_TRUE(m.enabled);
    EXPECT_TRUE(m.soft);
    // Cores 0 and 1 take the two cores' first processors from the highest down; core 2 the
    // SMT sibling of core 1's processor.
    EXPECT_EQ(m.core_masks[0], 0x2u);
    EXPECT_EQ(m.core_masks[1], 0x1u);
    EXPECT_EQ(m.core_masks[2], 0x4u);
    // The core of processor 0 stays in the pool here: without its mask 0x5 only two processors
    // would be left for three console cores.
    EXPECT_EQ(m.pool, 0xFu);
    // Two physical cores cannot fill a slot of three, so no lock name is tried.
    EXPECT_TRUE(slots.names.empty());
    EXPECT_TRUE(log.has(
        "[sched] app_cores = 3 on 2 physical cores: cores 2..2 have SMT siblings as ideal processors"));
    EXPECT_TRUE(log.has(
        "console core model ON, affinity soft: ideal processors (as masks) 2 1 4 for cores 0..2, every "
        "guest thread may run on processors f (4 of them)"));
}

TEST(ConsoleCoreModel, HybridTakesFastestCoreSlots) {
    sched_test::LogCapture log("hybrid");
    auto list = read_tree("hybrid_tree", hybrid_8p_8e(), "0-23", "0-15", "16-23");
    uint64_t all = (1ull << 24) - 1;
    FakeSlots first;
    ConsoleCoreModel m = build_console_core_model(inputs_for(list, all, 3, &first));
    ASSERT_TRUE(m.enabled);
    // Soft affinity leaves out the core of processor 0; the fastest cores left are 1, 2, 3.
    EXPECT_EQ(m.pool, all & ~3ull);
    // The 15 physical cores left in the pool make five slots of three. Slot 0 holds the first
    // processors of cores 1 to 3, which are 2, 4 and 6: mask 0x54, with console core 0 on the
    // highest.
    EXPECT_EQ(m.slot, 0);
    EXPECT_EQ(m.core_masks[0], 1ull << 6);
    EXPECT_EQ(m.core_masks[1], 1ull << 4);
    EXPECT_EQ(m.core_masks[2], 1ull << 2);
    ASSERT_EQ(first.names.size(), 1u);
    EXPECT_EQ(first.names[0], "Local\\zelk_core_slot_0");
    EXPECT_TRUE(
        log.has("console cores: slot 0 of 5, the 1-th to 3-th fastest physical cores (mask 54); other zelk "
                "processes take other slots"));

    // A second process finds slot 0 held and takes the next three performance cores.
    FakeSlots second;
    second.held = 1;
    ConsoleCoreModel m2 = build_console_core_model(inputs_for(list, all, 3, &second));
    EXPECT_EQ(m2.slot, 1);
    // Cores 4 to 6 start at processors 8, 10 and 12. Joining the masks checks which processors
    // were taken and leaves their order open.
    EXPECT_EQ(m2.core_masks[0] | m2.core_masks[1] | m2.core_masks[2],
              (1ull << 8) | (1ull << 10) | (1ull << 12));

    // Four cores: the slot names carry the core count.
    FakeSlots four;
    build_console_core_model(inputs_for(list, all, 4, &four));
    ASSERT_FALSE(four.names.empty());
    // The count in the name keeps slots of four cores apart from slots of three, which cover
    // different processors under the same number.
    EXPECT_EQ(four.names[0], "Local\\zelk_core_slot4_0");
}

TEST(ConsoleCoreModel, StrictHostCpusAndFallbacks) {
    sched_test::LogCapture log("strict");
    auto list = read_tree("strict_tree", hybrid_8p_8e(), "0-23", "0-15", "16-23");
    FakeSlots slots;
    CoreModelInputs in = inputs_for(list, 0xFFFFFF, 3, &slots);
    // The capital letter is deliberate input: the setting must be recognised whatever its case,
    // and the log shows it in lower case.
    in.affinity = "Strict";
    in.host_cpus = "f0000";
    ConsoleCoreModel m = build_console_core_model(in);
    ASSERT_TRUE(m.enabled);
    EXPECT_FALSE(m.soft);
    // Processors 16..19: one per sibling pair gives only 19 and 17, so the second pass takes
    // every processor from the top.
    EXPECT_EQ(m.core_masks[0], 1ull << 19);
    EXPECT_EQ(m.core_masks[1], 1ull << 18);
    EXPECT_EQ(m.core_masks[2], 1ull << 17);
    EXPECT_TRUE(log.has("host_cpus f0000: using processors f0000 of ffffff"));
    EXPECT_TRUE(
        log.has("console core model ON, affinity strict: host masks 80000 40000 20000 for cores 0..2"));

    // Reuses the inputs with an unknown affinity, which falls back to soft with a log line, and
    // with host_cpus cleared so that the whole process mask counts again.
    in.affinity = "sideways";
    in.host_cpus.clear();
    in.pick = "top";
    FakeSlots held_all;
    // More refusals than there are slots to try, so every claim fails and the model has to share
    // processors, with slot -1, instead of giving up.
    held_all.held = 100;
    in.claim = [&](const std::string& name) { return held_all(name); };
    ConsoleCoreModel top = build_console_core_model(in);
    EXPECT_TRUE(top.soft);
    EXPECT_EQ(top.slot, -1);
    // With pick = top the slots cover processors and use their own lock names, apart from the
    // fastest-core ones. at() throws if no name was tried, where plain indexing would read past
    // the end.
    EXPECT_EQ(held_all.names.at(0), "Local\\zelk_console_cores_0");
    EXPECT_TRUE(log.has("[sched] affinity = sideways is not soft or strict: soft"));
    EXPECT_TRUE(
        log.has("every processor slot is held by other processes: sharing the top of the affinity mask"));
    // The whole pool (without processor 0's core): 23, 21, 19.
    EXPECT_EQ(top.core_masks[0], 1ull << 23);
    EXPECT_EQ(top.core_masks[1], 1ull << 21);

    // One core with two threads offers two processors for three console cores, so even SMT
    // siblings cannot fill the model.
    CoreModelInputs tiny = inputs_for(read_tree("tiny", {{0, "0-1"}, {1, "0-1"}}, "0-1"), 0x3, 3, &slots);
    ConsoleCoreModel none = build_console_core_model(tiny);
    EXPECT_FALSE(none.enabled);
    EXPECT_TRUE(log.has("console core model NOT possible: fewer than 3 usable host processors"));

    // The same small machine with the feature switched off has to log the switch as the reason.
    tiny.console_cores = false;
    EXPECT_FALSE(build_console_core_model(tiny).enabled);
    EXPECT_TRUE(log.has("console core model off ([sched] console_cores = 0)"));
}

TEST(ConsoleCoreModel, AppCores) {
    sched_test::LogCapture log("appcores");
    EXPECT_EQ(read_app_cores(0, false), 3);
    // Zero and negative values select the default, 3 or 6 depending on the flag, and log nothing.
    EXPECT_EQ(read_app_cores(-5, true), 6);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(read_app_cores(4, false), 4);
    EXPECT_TRUE(log.has("[sched] app_cores = 4: the process is told it has 4 cores (mask 0xf), not 3"));
    EXPECT_EQ(read_app_cores(40, false), 16);
    EXPECT_EQ(read_app_cores(3, false), 3);
    // Only 4 and 40 logged a line. 40 is cut to 16, and an explicit 3 equals the default and stays
    // silent.
    EXPECT_EQ(log.lines().size(), 2u);
}
