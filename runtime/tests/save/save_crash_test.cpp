// Crash consistency with real signals: a child process writes save sets of 1-8 MiB (several
// files and a folder) through the save volume and commits them in a loop; the parent kills it
// with SIGKILL at random moments (half of them aimed at the commit itself). After every kill a
// fresh open must show exactly the last committed set or the one before, checked file by file
// and by the system's sha256sum (on Windows, our own SHA-256) against the manifest the child
// wrote before committing, and no staging file may be left. A kill that left a commit record is
// also tried on a copy of the save: a second child opens the copy (which finishes the commit)
// and is killed within the next 40 ms (such an open takes 20-40 ms here); the copy must then open
// as the decided set. SAVE_CRASH_KILLS
// sets the number of kills. On Windows the children are the test program run again
// (TerminateProcess ends them).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "core/settings_file.h"
#include "platform/process.h"
#include "save_test_support.h"
#include "services/save/save_volume.h"
#include "support/child_case.h"

#ifndef SAVE_CRASH_KILLS
#define SAVE_CRASH_KILLS 60
#define SAVE_CRASH_NAME SixtyKillsEachLeaveTheLastCommittedSetOrTheOneBefore
#endif

using namespace zelk::services;
namespace fs = std::filesystem;

namespace {

uint64_t splitmix(uint64_t& s) {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::string random_bytes(uint64_t& s, size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; i += 8) {
        const uint64_t v = splitmix(s);
        for (size_t j = 0; j < 8 && i + j < n; ++j)
            out[i + j] = static_cast<char>(v >> (8 * j));
    }
    return out;
}

struct Model {
    std::map<std::string, std::string> files; // volume path -> bytes
    std::map<std::string, std::string> hashes;
};

void load_model(SaveVolume& v, const std::string& dir, Model* m) {
    std::vector<SaveEntry> list;
    if (v.list_directory(dir, &list) != 0) return;
    for (const SaveEntry& e : list) {
        const std::string path = (dir == "/" ? "" : dir) + "/" + e.name;
        if (e.type == SaveEntryType::Directory) {
            load_model(v, path, m);
        } else {
            std::string bytes(e.size, '\0');
            uint64_t got = 0;
            v.read_file(path, 0, bytes.data(), e.size, &got);
            bytes.resize(got);
            m->hashes[path] = savetest::Sha256::of(bytes);
            m->files[path] = std::move(bytes);
        }
    }
}

// Set k: a main file rewritten in part, a folder of 1-3 parts (some kept, some replaced, some
// dropped), now and then an extra file; 1-8 MiB in all.
void write_set(SaveVolume& v, uint64_t k, Model* m) {
    uint64_t s = k * 7919 + 17;
    const size_t total = (1u << 20) + splitmix(s) % (7u << 20);
    const size_t parts = 1 + splitmix(s) % 3;
    std::map<std::string, size_t> sizes;
    sizes["/main.sav"] = total / 2;
    for (size_t i = 0; i < parts; ++i)
        sizes["/data/part" + std::to_string(i) + ".bin"] = total / 2 / parts;
    if (k % 3 == 0) sizes["/extra.dat"] = 4096 + splitmix(s) % 65536;

    for (auto it = m->files.begin(); it != m->files.end();) {
        if (!sizes.count(it->first)) {
            v.delete_file(it->first);
            m->hashes.erase(it->first);
            it = m->files.erase(it);
        } else {
            ++it;
        }
    }
    SaveEntryType t;
    if (v.entry_type("/data", &t) != 0) v.create_directory("/data");
    for (const auto& [path, size] : sizes) {
        std::string& bytes = m->files[path];
        const bool exists = v.entry_type(path, &t) == 0;
        if (!exists) v.create_file(path, 0);
        if (path == "/main.sav" && exists && bytes.size() == size && splitmix(s) % 2) {
            // Rewrite a middle stretch only: the rest must survive copy-on-write.
            const size_t at = splitmix(s) % (size / 2), n = size / 4;
            const std::string patch = random_bytes(s, n);
            bytes.replace(at, n, patch);
            v.write_file(path, at, patch.data(), n);
        } else if (path.rfind("/data/part", 0) == 0 && exists && (k + path.size()) % 4 == 0) {
            continue; // kept unchanged
        } else {
            bytes = random_bytes(s, size);
            v.set_file_size(path, 0);
            v.write_file(path, 0, bytes.data(), bytes.size());
        }
        m->hashes[path] = savetest::Sha256::of(bytes);
    }
}

std::string manifest_text(const Model& m) {
    std::string out;
    for (const auto& [path, hash] : m.hashes)
        out += hash + "  ." + path + "\n";
    return out;
}

uint64_t read_number(const fs::path& p) {
    std::ifstream in(p);
    uint64_t v = 0;
    in >> v;
    return v;
}

// The child: continues from the recovered save, writes set after set and commits each,
// announcing each commit (one byte appended to "announced") just before it starts. Never returns.
// A writer that cannot go on says why in "failed" (its log is the test's output, mixed in).
[[noreturn]] void writer_fails(const fs::path& work, const std::string& why, int code) {
    zelk::replace_file_text((work / "failed").string(), why + "\n", nullptr);
    _exit(code);
}

[[noreturn]] void child_loop(const fs::path& work, const fs::path& folder, uint64_t next) {
    std::string why;
    auto v = SaveVolume::open(folder, nullptr, &why);
    if (!v) writer_fails(work, "the open was refused: " + why, 3);
    Model m;
    load_model(*v, "/", &m);
    std::FILE* announce = zelk::platform::open_file(work / "announced", "ab");
    if (!announce) _exit(4);
    for (uint64_t k = next;; ++k) {
        write_set(*v, k, &m);
        zelk::replace_file_text((work / ("manifest." + std::to_string(k))).string(), manifest_text(m),
                                nullptr);
        if (std::fputc('c', announce) == EOF || std::fflush(announce) != 0) _exit(4);
        if (const uint32_t r = v->commit())
            writer_fails(work, "commit " + std::to_string(k) + " answered " + std::to_string(r), 5);
        zelk::replace_file_text((work / "done").string(), std::to_string(k) + "\n", nullptr);
    }
}

uint64_t file_size_or_zero(const fs::path& p) {
    std::error_code ec;
    const uintmax_t n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

std::set<std::string> files_on_disk(const fs::path& root) {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out.insert("./" + e.path().lexically_relative(root).generic_string());
    return out;
}

std::set<std::string> files_in_manifest(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    std::string hash, path;
    while (in >> hash >> path)
        out.insert(path);
    return out;
}

bool matches(const fs::path& folder, const fs::path& manifest) {
    const std::string text = savetest::read_bytes(manifest);
    if (files_on_disk(folder) != files_in_manifest(text)) return false;
    if (text.empty()) return true;
#ifdef _WIN32
    std::istringstream in(text);
    std::string hash, path;
    while (in >> hash >> path)
        if (savetest::Sha256::of(savetest::read_bytes(folder / path.substr(2))) != hash) return false;
    return true;
#else
    const std::string cmd = "cd '" + folder.string() + "' && sha256sum --quiet --strict -c '" +
                            manifest.string() + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
#endif
}

} // namespace

// The second child: announces its open, opens the copy (finishing its commit) and ends.
[[noreturn]] void reopen_copy(const fs::path& work) {
    std::FILE* opening = zelk::platform::open_file(work / "opening", "ab");
    if (!opening || std::fputc('o', opening) == EOF || std::fclose(opening) != 0) _exit(4);
    auto v = SaveVolume::open(work / "copy" / "vol");
    _exit(v ? 0 : 3);
}

TEST(SaveCrash, SAVE_CRASH_NAME) {
    if (qorn_test::is_child_run("save-writer")) {
        // Windows: the test run again as the writer; the parent named its folder.
        const fs::path work = zelk::platform::get_env("QORN_SAVE_CRASH_WORK").value_or("");
        child_loop(work, work / "vol", read_number(work / "next"));
    }
    if (qorn_test::is_child_run("save-reopener"))
        reopen_copy(zelk::platform::get_env("QORN_SAVE_CRASH_WORK").value_or(""));
    savetest::ScratchDir dir("crash");
    const fs::path work = dir.path;
    const fs::path folder = work / "vol";
    savetest::write_bytes(work / "manifest.0", "");
    zelk::platform::set_env("QORN_SAVE_CRASH_WORK", work.string().c_str());
    std::mt19937_64 rng(std::random_device{}());
    uint64_t next = 1, finished = 0, dropped = 0, acknowledged_late = 0, held_before = 0;
    uint64_t reopen_trials = 0, reopens_killed = 0;
    for (int kill_no = 0; kill_no < SAVE_CRASH_KILLS; ++kill_no) {
        fs::remove(work / "announced");
        zelk::replace_file_text((work / "next").string(), std::to_string(next) + "\n", nullptr);
        qorn_test::RunningChild child =
            qorn_test::start_child_case("save-writer", [&] { child_loop(work, folder, next); });
        ASSERT_TRUE(child.started());
        if (kill_no % 2 == 0) {
            // Aimed: wait for the announcement of a commit (the first or a later one), then
            // kill within the next 100 ms, the time a commit of these sets takes with its
            // flushes (20-150 ms here): before its commit point, between its steps, or after
            // them. The bound only catches a writer that stopped announcing.
            const uint64_t commits = 1 + rng() % 3;
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            while (file_size_or_zero(work / "announced") < commits && !fs::exists(work / "failed") &&
                   std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            ASSERT_FALSE(fs::exists(work / "failed"))
                << "kill " << kill_no << ": the writer stopped: " << savetest::read_bytes(work / "failed");
            ASSERT_GE(file_size_or_zero(work / "announced"), commits) << "the writer announced no commit";
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 100000));
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
        }
        bool killed = false;
        const qorn_test::ChildExit exit = child.kill_and_wait(&killed);
        ASSERT_TRUE(killed) << "the child stopped by itself with " << exit.code << ": "
                            << savetest::read_bytes(work / "failed");

        const uint64_t done = read_number(work / "done");
        if (fs::exists(SaveVolume::journal_path(folder))) {
            // The kill passed the commit point: a kill of the open that finishes it, on a copy.
            const fs::path copy = work / "copy";
            fs::remove_all(copy);
            fs::create_directories(copy);
            for (const fs::path& p :
                 {folder, SaveVolume::staging_path(folder), SaveVolume::journal_path(folder)})
                if (fs::exists(p)) fs::copy(p, copy / p.filename(), fs::copy_options::recursive);
            fs::remove(work / "opening");
            qorn_test::RunningChild reopener =
                qorn_test::start_child_case("save-reopener", [&] { reopen_copy(work); });
            ASSERT_TRUE(reopener.started());
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            while (file_size_or_zero(work / "opening") == 0 && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
            bool reopen_killed = false;
            reopener.kill_and_wait(&reopen_killed);
            ++reopen_trials;
            reopens_killed += reopen_killed;
            std::string why;
            ASSERT_TRUE(SaveVolume::open(copy / "vol", nullptr, &why)) << why;
            const fs::path decided = work / ("manifest." + std::to_string(done + 1));
            EXPECT_TRUE(fs::exists(decided) && matches(copy / "vol", decided))
                << "kill " << kill_no << ": the copy is not the decided set " << done + 1;
        }
        SaveRecovery rec;
        std::string why;
        auto v = SaveVolume::open(folder, nullptr, &why, &rec);
        ASSERT_TRUE(v) << why;
        v.reset();
        finished += rec.finished_commit;
        dropped += rec.discarded_staging;
        EXPECT_FALSE(fs::exists(SaveVolume::staging_path(folder))) << "kill " << kill_no;
        EXPECT_FALSE(fs::exists(SaveVolume::journal_path(folder))) << "kill " << kill_no;
        EXPECT_FALSE(fs::exists(SaveVolume::copy_temp_path(folder))) << "kill " << kill_no;
        EXPECT_FALSE(fs::exists(SaveVolume::journal_path(folder).string() + ".tmp")) << "kill " << kill_no;
        // The commit after the last acknowledged one may have passed its commit point.
        const fs::path after = work / ("manifest." + std::to_string(done + 1));
        uint64_t state = 0;
        if (fs::exists(after) && matches(folder, after)) {
            state = done + 1;
            ++acknowledged_late;
        } else if (matches(folder, work / ("manifest." + std::to_string(done)))) {
            state = done;
            ++held_before;
        } else {
            FAIL() << "kill " << kill_no << ": the save is neither set " << done << " nor set " << done + 1;
        }
        // The next child goes on from the set the save holds; manifests of sets it will write
        // again are dropped so a stale one can never match.
        const uint64_t highest = std::max(next, done + 2);
        next = state + 1;
        zelk::replace_file_text((work / "done").string(), std::to_string(state) + "\n", nullptr);
        for (uint64_t old = next; old <= highest; ++old)
            fs::remove(work / ("manifest." + std::to_string(old)));
        if (state >= 2) fs::remove(work / ("manifest." + std::to_string(state - 2)));
    }
    std::cout << "kills: " << SAVE_CRASH_KILLS << "; reopened as the last acknowledged set: " << held_before
              << ", as the set after it (decided, not yet acknowledged): " << acknowledged_late
              << ", neither: 0; commits finished on open: " << finished
              << ", uncommitted changes dropped: " << dropped << ", sets committed: " << next - 1
              << "; opens that finish a commit tried on a copy: " << reopen_trials << " (" << reopens_killed
              << " killed before they ended), each then opened as the decided set\n";
}
