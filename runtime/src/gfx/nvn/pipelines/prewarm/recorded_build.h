#pragma once
// The recorded pipeline build: every recorded key that the pipeline cache file does not hold
// yet, built on as many threads as the PC allows and saved into the cache as it goes. The
// built list ("NXPKBLT1") remembers what is built for this exact GPU, driver, shader cache,
// runtime build and pipeline settings (the build identity), so a second run builds only
// what is new.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>

namespace zelk::nvn {

struct PipelineBuildResult;

struct BuildRequest {
    int threads = 0; // 0 or less: automatic
    bool force = false;
    std::function<bool(uint64_t done, uint64_t total)> progress; // every 100 ms; false stops
    std::function<void(const PipelineBuildResult&, const BuildRequest&, int threads)> started;
};

struct PipelineBuildResult {
    uint64_t keys = 0, to_build = 0, built = 0, failed = 0, no_shader = 0;
    double seconds = 0, median_ms = 0;
    int threads = 0;
    bool stopped = false, nothing_to_do = false;
    std::string identity, gpu, message;
};

bool build_recorded_pipelines(const BuildRequest& request, PipelineBuildResult& result);

std::string build_identity();
uint64_t runtime_hash();
uint64_t pipeline_cache_file_size();
// The build threads for a request on a PC with `hardware` threads and `to_build` keys.
int build_thread_count(int requested, int hardware, uint64_t to_build);

struct BuiltList {
    std::unordered_set<uint64_t> digests;
    std::optional<std::string> void_reason;
};
BuiltList read_built_list(const std::string& path, const std::string& identity);
bool write_built_list(const std::string& path, const std::string& identity,
                      const std::unordered_set<uint64_t>& digests);

} // namespace zelk::nvn
