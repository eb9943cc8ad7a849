// Guest buffers the host cannot touch: every command of every service reachable from the ports
// is sent buffers in unmapped memory and buffers that run past the end of a mapping, each
// service in a child process so a crash names its service and command; the file commands that
// must touch their buffers answer 0xE601.
#include "service_sweep.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr uint32_t kUnmapped = 0xE601;

struct Fixture {
    std::filesystem::path folder = sweep::prepare_folders();
    sweep::GuestBuffers buffers = sweep::make_guest_buffers();
    std::vector<zelk::ipc::ServicePtr> services = sweep::reachable_services(buffers, folder);
    ~Fixture() { // in the parent only: the children end with _Exit
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        unsetenv("QORN_SWEEP_FOLDER");
    }
};

zelk::ipc::ServicePtr find(const std::vector<zelk::ipc::ServicePtr>& services, const std::string& name) {
    for (const auto& s : services)
        if (s->name == name) return s;
    return nullptr;
}

uint32_t call(zelk::ipc::Service& s, uint32_t id, const zelk::ipc::IpcBuffer& b) {
    const std::vector<uint8_t> payload = sweep::sound_payload();
    zelk::ipc::Request rq = sweep::request(id, b, payload);
    zelk::ipc::Response rs;
    return s.dispatch(rq, rs);
}

} // namespace

TEST(GuestBuffers, EveryCommandOfEveryServiceSurvivesBuffersWithoutMemory) {
    // Each child is a fresh run of this binary, not a fork: a fork copies whatever lock another
    // thread of the sweep's set-up held at that moment and can hang on it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Fixture f;
    ASSERT_GE(f.services.size(), 60u);
    ASSERT_TRUE(find(f.services, "nn::fssrv::sf::IFile")) << "the sweep should reach a file";
    ASSERT_TRUE(find(f.services, "nn::fssrv::sf::IStorage")) << "and the RomFS storage";
    // Each child works in this folder, which this process removes: a folder of their own was
    // left in the temporary folder by every child (a hundred a run).
    setenv("QORN_SWEEP_PARENT", f.folder.c_str(), 1);
    for (const auto& service : f.services) {
        // The child names each command before it sends it: a crash shows where in its output.
        EXPECT_EXIT(
            {
                if (f.folder != std::getenv("QORN_SWEEP_PARENT")) std::_Exit(2);
                for (const auto& [id, command] : service->commands) {
                    if (sweep::ends_the_process(service->name, id)) continue;
                    std::fprintf(stderr, "%u %s\n", id, command.name);
                    for (const auto& bad : {f.buffers.unmapped, f.buffers.crossing})
                        call(*service, id, bad);
                }
                std::fflush(stderr);
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "")
            << service->name;
    }
}

TEST(GuestBuffers, FileCommandsAnswerUnmappedBuffers) {
    Fixture f;
    struct Case {
        const char* service;
        uint32_t command;
        const char* what;
    };
    const Case cases[] = {
        {"nn::fssrv::sf::IFileSystem", 2, "CreateDirectory's path"},
        {"nn::fssrv::sf::IFileSystem", 7, "GetEntryType's path"},
        {"nn::fssrv::sf::IFileSystem", 8, "OpenFile's path"},
        {"nn::fssrv::sf::IFile", 0, "Read's output"},
        {"nn::fssrv::sf::IFile", 1, "Write's input"},
        {"nn::fssrv::sf::IStorage", 0, "Read's output"},
        {"IFile", 0, "a save file's Read output"},
        {"IFile", 1, "a save file's Write input"},
        {"IFileSystem", 0, "a save's CreateFile path"},
        {"IFileSystem", 8, "a save's OpenFile path"},
    };
    for (const Case& c : cases) {
        auto s = find(f.services, c.service);
        ASSERT_TRUE(s) << c.service;
        EXPECT_EQ(call(*s, c.command, f.buffers.unmapped), kUnmapped)
            << c.service << " " << c.what << ", unmapped";
        EXPECT_EQ(call(*s, c.command, f.buffers.crossing), kUnmapped)
            << c.service << " " << c.what << ", crossing";
    }
}
