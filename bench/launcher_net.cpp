// The launcher's HTTPS work against plain tools on the same data: sha256_file
// against sha256sum on a 1 GiB file, and a registry listing with 40 entries
// linked to the mod site (cold: every site mod fetched; warm: from the cache)
// against the same number of bare curl requests to the same loopback server.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "https_rig.h"
#include "mod_browse/registry.h"
#include "update/net_settings.h"
#include "update/self_update.h"

namespace {
namespace fs = std::filesystem;
using tervalis::testing::HttpsRig;

// Sets the number of registry entries, of site routes, the count Listing expects and the number of
// curl calls in the cold reference, so these stay in step.
constexpr int kLinked = 40;

// Created on the first call and reused afterwards. Both hash benchmarks call it before their
// loops, so writing the 1 GiB (1073741824 bytes) is not timed.
const fs::path& big_file() {
    static const fs::path file = [] {
        fs::path p =
            fs::temp_directory_path() / ("tervalis-bench-net-" + std::to_string(std::rand()) + ".bin");
        std::system(("head -c 1073741824 /dev/urandom > '" + p.string() + "'").c_str());
        return p;
    }();
    return file;
}

// Builds the server once and hands out the same one each time. The pointer is never deleted, so
// the reference stays valid until the process ends.
HttpsRig& rig() {
    static HttpsRig* r = [] {
        auto* made = new HttpsRig();
        nlohmann::json mods = nlohmann::json::array(), routes = nlohmann::json::object();
        // Each id appears twice, in the registry's list and as a route of its own. Id 7 is served
        // at /apiv11/Mod/7/ProfilePage with a body naming it "Mod 7". An id without its route
        // could not be fetched.
        for (int i = 1; i <= kLinked; ++i) {
            mods.push_back({{"gamebanana_id", i}});
            routes["/apiv11/Mod/" + std::to_string(i) + "/ProfilePage"] = {
                {"body", nlohmann::json{{"_idRow", i}, {"_sName", "Mod " + std::to_string(i)}}.dump()}};
        }
        // Added after the loop because it embeds the finished list.
        routes["/registry.json"] = {{"body", nlohmann::json{{"mods", mods}}.dump()}};
        made->routes(routes);
        // The address goes into the environment before the settings are reloaded, so that the
        // reload can pick it up.
        setenv("TERVALIS_SITE_API_BASE", made->base().c_str(), 1);
        tervalis::net::reload_net_settings();
        return made;
    }();
    return *r;
}

void Sha256File(benchmark::State& state) {
    const fs::path& f = big_file();
    for (auto _ : state) {
        const auto digest = tervalis::update::sha256_file(f);
        if (!digest) state.SkipWithError(digest.error().c_str());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(f)));
}

void Sha256sum(benchmark::State& state) {
    const std::string cmd = "sha256sum '" + big_file().string() + "' > /dev/null";
    for (auto _ : state)
        std::system(cmd.c_str());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(big_file())));
}

void Listing(benchmark::State& state, bool cold) {
    const std::string address = rig().base() + "/registry.json";
    for (auto _ : state) {
        // Inside the loop, because each listing can fill the cache again; clearing it once would
        // make only the first iteration cold.
        if (cold) tervalis::browse::clear_detail_cache();
        const auto got = tervalis::browse::registry_listing(address, "popular", "");
        // A listing that lost entries would finish sooner and look faster, so the count is checked
        // on each pass. The result is tested first, as it may hold an error and no items.
        if (!got || got->items.size() != kLinked) state.SkipWithError("the listing is incomplete");
    }
}

// Every request is a new curl process with its own TLS handshake, and all go to the page of mod 1.
// The rig's CA file is passed so that curl accepts its certificate.
void BareCurl(benchmark::State& state, int requests) {
    const std::string cmd =
        "curl -s -o /dev/null --cacert '" + rig().ca() + "' " + rig().base() + "/apiv11/Mod/1/ProfilePage";
    for (auto _ : state)
        for (int i = 0; i < requests; ++i)
            std::system(cmd.c_str());
}

BENCHMARK(Sha256File)->Unit(benchmark::kMillisecond);
BENCHMARK(Sha256sum)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Listing, cold, true)->Unit(benchmark::kMillisecond);
// 41 requests stand for the registry plus its 40 linked mods. The warm pair below needs just one,
// for the registry.
BENCHMARK_CAPTURE(BareCurl, cold_41, kLinked + 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Listing, warm, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BareCurl, warm_1, 1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing at the end of the run.
    fs::remove(big_file(), ec);
    return 0;
}
