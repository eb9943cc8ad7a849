// The GPU driver's file table and its gauges, through the driver's own commands.
#include "../ipc/session_client.h"

#include "core/metrics.h"
#include "ipc/service_registry.h"
#include "services/misc/misc_registrar.h"
#include "services/nvdrv/nvdrv_state.h"

#include <gtest/gtest.h>

namespace {

int64_t gauge(const char* name) {
    for (auto& [n, v] : zelk::snapshot_gauges())
        if (n == name) return v;
    // A missing gauge gives -1 and not 0, so the checks for zero below also prove that the gauge
    // is published.
    return -1;
}

} // namespace

TEST(Nvdrv, FilesOpenAndCloseAndTheGaugeFollows) {
    zelk::services::register_misc();
    EXPECT_EQ(gauge("nv.files"), 0);
    EXPECT_EQ(gauge("nv.nvmap_objects"), 0);
    zelk::ipc::register_service("nvdrv:test", [] {
        return zelk::ipc::make_service("nns::nvdrv::INvDrvServices", zelk::services::setup_nvdrv);
    });
    ipctest::Client client;
    const uint32_t nv = client.connect("nvdrv:test");
    const uint64_t path = ipctest::guest_alloc(0x1000);
    struct Case {
        const char* path;
        bool opens;
    };
    std::vector<uint32_t> fds;
    for (const Case& c :
         {Case{"/dev/nvmap", true}, {"/dev/nvhost-gpu", true}, {"nvmap", false}, {"/dev/", false}}) {
        std::strcpy(reinterpret_cast<char*>(path), c.path);
        ipctest::Extras e;
        // The length leaves out the terminator. The buffer is reused, so after "/dev/nvhost-gpu"
        // the 5 bytes of "nvmap" are followed by a zero and remains of the longer path.
        e.a.push_back({path, std::strlen(c.path), 0});
        ipctest::Reply r = client.call(nv, 0, {}, e);
        ASSERT_EQ(r.result, 0u);
        // A refused path still answers result 0; the refusal is in the second word of the data,
        // after the file number.
        const uint32_t fd = ipctest::Client::read32(r.data, 0), error = ipctest::Client::read32(r.data, 4);
        EXPECT_EQ(error == 0, c.opens) << c.path;
        if (c.opens) fds.push_back(fd);
    }
    EXPECT_EQ(gauge("nv.files"), 2);
    EXPECT_EQ(ipctest::Client::read32(client.call(nv, 1, ipctest::u32s({fds[0], 0xC0080101})).data, 0), 0u);
    // The same request as above with a file number that was not handed out here: the error word
    // becomes 4.
    EXPECT_EQ(ipctest::Client::read32(client.call(nv, 1, ipctest::u32s({999, 0xC0080101})).data, 0), 4u);
    EXPECT_EQ(ipctest::Client::read32(client.call(nv, 2, ipctest::u32s({fds[0]})).data, 0), 0u);
    // Closing the same file again answers 4 and must not lower the gauge a second time: it goes
    // from 2 to 1, not to 0.
    EXPECT_EQ(ipctest::Client::read32(client.call(nv, 2, ipctest::u32s({fds[0]})).data, 0), 4u);
    EXPECT_EQ(gauge("nv.files"), 1);
}
