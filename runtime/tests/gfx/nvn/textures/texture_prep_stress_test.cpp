// The background preparation hand-off under load, built with ThreadSanitizer and with
// AddressSanitizer (its textures live in ordinary memory, not the guest's): 8 game threads
// rewrite 500 textures and ask for their preparation, two workers prepare them, and a
// render-side taker takes results as it draws. No result taken may differ from a fresh
// preparation of the content the texture holds then, and nothing stays held at the end.
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_layout.h"
#include "gfx/nvn/textures/texture_prep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

using namespace zelk::nvn;

namespace {

constexpr int kTextures = 500, kWriters = 8, kWritesEach = 1500, kWorkers = 2;

// A 64x64 BC1 texture (2 KiB of block-linear storage) over host memory. The game's writes and
// the readers of its storage (the workers' copy, the taker's take and check) hold `bytes_lock`:
// the storage itself is not atomic.
struct HostTexture {
    Ref<Texture> texture;
    std::vector<uint8_t> storage;
    std::mutex bytes_lock;
    TextureLayout layout;
};

std::vector<uint8_t> prepared_of(const TextureLayout& layout, const uint8_t* storage) {
    std::vector<uint8_t> out(layout.linear_size);
    untile_levels(layout, layout.levels, storage, out.data());
    return out;
}

void fill(std::vector<uint8_t>& storage, uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (size_t i = 0; i < storage.size(); i += 8) {
        const uint64_t v = rng();
        std::memcpy(&storage[i], &v, std::min<size_t>(8, storage.size() - i));
    }
}

} // namespace

TEST(TexturePrepStress, EightWritersFiveHundredTexturesAndATaker) {
    std::vector<std::unique_ptr<HostTexture>> textures;
    for (int i = 0; i < kTextures; ++i) {
        auto h = std::make_unique<HostTexture>();
        h->texture = Ref<Texture>::adopt(new Texture);
        Texture& t = *h->texture;
        t.desc.target = kTarget2D;
        t.desc.format = 66; // BC1
        t.desc.width = t.desc.height = 64;
        t.desc.depth = t.desc.levels = 1;
        t.format_row = nvn_format_info(66);
        h->layout = compute_texture_layout(t.desc);
        ASSERT_TRUE(h->layout.valid);
        h->storage.resize(h->layout.storage_size);
        fill(h->storage, uint64_t(i));
        t.host_address = reinterpret_cast<uint64_t>(h->storage.data());
        t.storage_size = h->storage.size();
        textures.push_back(std::move(h));
    }
    ASSERT_TRUE(texprep::eligible(textures[0]->texture.get(), false));
    // A budget for about a quarter of the results: eviction and refusals happen too.
    texprep::start(256 << 10, 0);
    auto find = [&](Texture* t) -> HostTexture& {
        for (auto& h : textures)
            if (h->texture.get() == t) return *h;
        std::abort();
    };

    std::atomic<bool> stop_workers{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&] {
            while (!stop_workers.load()) {
                texprep::Job job = texprep::next_job(1000000);
                if (!job.texture) continue;
                HostTexture& h = find(job.texture.get());
                std::vector<uint8_t> copy;
                uint64_t token = 0;
                {
                    std::lock_guard lock(h.bytes_lock);
                    copy = h.storage;
                    token = texprep::storage_token(job.texture.get());
                }
                PreparedTexture p;
                p.format = 131;
                p.data = prepared_of(h.layout, copy.data());
                texprep::finish(job.texture.get(), std::move(p), {}, token);
            }
        });

    std::atomic<int> writers_left{kWriters};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            std::mt19937_64 rng(1000 + w);
            for (int n = 0; n < kWritesEach; ++n) {
                HostTexture& h = *textures[rng() % kTextures];
                {
                    std::lock_guard lock(h.bytes_lock);
                    fill(h.storage, rng());
                }
                h.texture->write_generation.fetch_add(1, std::memory_order_release);
                if (n % 3)
                    texprep::request(h.texture.get(), n % 2);
                else
                    texprep::promise(h.texture.get(), n % 5 == 0, false, true);
            }
            writers_left.fetch_sub(1);
        });

    // The render side: takes whatever is ready, checking each result against the storage.
    std::atomic<uint64_t> taken{0}, differed{0};
    auto take_and_check = [&](HostTexture& h) {
        std::lock_guard lock(h.bytes_lock);
        PreparedTexture p;
        uint64_t token = 0;
        if (!texprep::take(h.texture.get(), p, nullptr, &token)) return false;
        taken.fetch_add(1);
        if (p.data != prepared_of(h.layout, h.storage.data()) ||
            token != texprep::storage_token(h.texture.get()))
            differed.fetch_add(1);
        return true;
    };
    std::thread taker([&] {
        for (size_t i = 0; writers_left.load() > 0; i = (i + 1) % textures.size())
            take_and_check(*textures[i]);
    });
    for (auto& w : writers)
        w.join();
    taker.join();

    // Everything still promised is prepared and taken; bounded, so a lost job fails the test.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (bool pending = true; pending && std::chrono::steady_clock::now() < give_up;) {
        pending = false;
        for (auto& h : textures) {
            if (texprep::state_of(h->texture.get()) == texprep::kNone) continue;
            pending = true;
            take_and_check(*h);
        }
    }
    for (auto& h : textures)
        EXPECT_EQ(texprep::state_of(h->texture.get()), texprep::kNone);
    stop_workers.store(true);
    for (auto& w : workers)
        w.join();
    drain_texprep_results();
    const texprep::Counters c = texprep::counters();
    std::printf("taken %llu, stale %llu, evicted %llu, refused %llu, stand-ins %llu\n",
                (unsigned long long)taken.load(), (unsigned long long)c.missed, (unsigned long long)c.evicted,
                (unsigned long long)c.refused, (unsigned long long)c.not_ready);
    EXPECT_EQ(differed.load(), 0u) << "of " << taken.load() << " results taken";
    EXPECT_GT(taken.load(), 0u);
    EXPECT_GT(c.missed + c.evicted + c.refused, 0u) << "the load reached the stale, eviction or budget paths";
    EXPECT_EQ(texprep::held_bytes(), 0u);
    texprep::stop();
}
