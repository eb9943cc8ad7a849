// RomFS image: first-use build over Debian's tzdata tree against a bare recursive listing of the
// same tree, and reads of a large file through the image against pread of the host file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../runtime/tests/ipc/session_client.h"
#include "ipc/session.h"
#include "services/fs/fsp_service.h"
#include "services/fs/romfs_image.h"

namespace fs = zelk::services::fs;
namespace sfs = std::filesystem;

namespace {

// Sets two ways of walking a directory tree side by side, and three ways of reading one 64 MiB
// file. The read benchmarks share a file that big_folder() writes on first use, ahead of their
// timed loops, and take it in the same 1 MiB steps from descriptors, images or a session opened
// beforehand. The build benchmark instead scans and builds afresh on each pass. main removes the
// folder once the benchmarks have run.
const char kTzdata[] = "/usr/share/zoneinfo";
// Must stay a multiple of kChunk: the loops write and read whole chunks, 64 of them here, and the
// throughput figures count exactly kBigFile bytes per pass.
constexpr size_t kBigFile = 64u << 20;
constexpr size_t kChunk = 1u << 20;

// Lets main see whether the folder was made without calling big_folder(), which would write the
// file just to delete it.
bool g_big_made = false;

const sfs::path& big_folder() {
    // The initializer runs once, so later callers get the same path. The process id keeps
    // simultaneous runs apart, and out is closed as the lambda returns, before a benchmark opens
    // the file.
    static const sfs::path dir = [] {
        g_big_made = true;
        sfs::path d = sfs::temp_directory_path() / ("qorn_bench_romfs_" + std::to_string(::getpid()));
        sfs::create_directories(d / "Data");
        std::ofstream out(d / "Data" / "big.bin", std::ios::binary);
        std::string block(kChunk, '\0');
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = char(i * 131 + 7);
        for (size_t n = 0; n < kBigFile; n += kChunk)
            out.write(block.data(), std::streamsize(block.size()));
        return d;
    }();
    return dir;
}

void BM_ListTreeReference(benchmark::State& state) {
    for (auto _ : state) {
        size_t files = 0;
        // Linked directories are walked too, and is_regular_file() looks through links, so a link
        // to a file counts as one.
        for (auto it =
                 sfs::recursive_directory_iterator(kTzdata, sfs::directory_options::follow_directory_symlink);
             it != sfs::recursive_directory_iterator(); ++it)
            files += it->is_regular_file();
        benchmark::DoNotOptimize(files);
    }
}
BENCHMARK(BM_ListTreeReference)->Unit(benchmark::kMillisecond);

void BM_RomfsImageFirstBuild(benchmark::State& state) {
    fs::RomfsSources src;
    src.game = kTzdata;
    for (auto _ : state) {
        auto image = fs::RomfsImage::build(fs::scan_romfs_tree(src));
        benchmark::DoNotOptimize(image->size());
    }
}
BENCHMARK(BM_RomfsImageFirstBuild)->Unit(benchmark::kMillisecond);

void BM_PreadReference(benchmark::State& state) {
    int fd = ::open((big_folder() / "Data" / "big.bin").c_str(), O_RDONLY);
    std::vector<char> buf(kChunk);
    for (auto _ : state)
        for (size_t at = 0; at < kBigFile; at += kChunk)
            benchmark::DoNotOptimize(::pread(fd, buf.data(), kChunk, off_t(at)));
    ::close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBigFile));
}
BENCHMARK(BM_PreadReference)->Unit(benchmark::kMillisecond);

void BM_RomfsImageRead(benchmark::State& state) {
    fs::RomfsSources src;
    src.game = big_folder();
    auto image = fs::RomfsImage::build(fs::scan_romfs_tree(src));
    // The path is relative to src.game and must match what big_folder() creates. The extent's
    // offset is the file's place in the image, hence the addition in each read.
    auto extent = image->find_file("/Data/big.bin");
    std::vector<char> buf(kChunk);
    for (auto _ : state)
        for (size_t at = 0; at < kBigFile; at += kChunk) {
            uint64_t got = 0;
            image->read(extent->offset + at, buf.data(), kChunk, &got);
            benchmark::DoNotOptimize(got);
        }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBigFile));
}
BENCHMARK(BM_RomfsImageRead)->Unit(benchmark::kMillisecond);

// The guest's path: IStorage "Read" requests on a session, 1 MiB each, into guest memory.
void BM_StorageReadThroughIpc(benchmark::State& state) {
    fs::RomfsSources src;
    src.game = big_folder();
    auto image = fs::RomfsImage::build(fs::scan_romfs_tree(src));
    auto extent = image->find_file("/Data/big.bin");
    ipctest::Client client;
    uint32_t storage = zelk::ipc::open_session(fs::make_storage_rom(image));
    uint64_t buf = ipctest::guest_alloc(kChunk);
    ipctest::Extras e;
    e.b = {{buf, kChunk, 0}};
    for (auto _ : state)
        for (size_t at = 0; at < kBigFile; at += kChunk) {
            uint64_t args[2] = {extent->offset + at, kChunk};
            // The 16 bytes are the two 64-bit arguments, offset then size. The vector is built for
            // each request, so its allocation is part of the measured time.
            std::vector<uint8_t> payload(reinterpret_cast<uint8_t*>(args),
                                         reinterpret_cast<uint8_t*>(args) + 16);
            benchmark::DoNotOptimize(client.call(storage, 0, payload, e).result);
        }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBigFile));
}
BENCHMARK(BM_StorageReadThroughIpc)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing.
    if (g_big_made) sfs::remove_all(big_folder(), ec);
    return 0;
}
