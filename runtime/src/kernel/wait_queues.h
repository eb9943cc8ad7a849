#pragma once
// The kernel's waiter queues: one queue per kernel object or arbitration address, so a wake
// looks only at the threads waiting on what changed. Everything here runs under the kernel
// lock.
#include "kernel/kthread.h"

#include <algorithm>
#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelk::kernel {

template <typename Key> class WaitQueues {
  public:
    using Queue = std::vector<KThread*>;

    void add(Key key, KThread* t) {
        queues_[key].push_back(t);
        ++total_;
    }

    // Removes one listing of t under key; false when it was not listed.
    bool remove(Key key, KThread* t) {
        auto it = queues_.find(key);
        if (it == queues_.end()) return false;
        auto at = std::find(it->second.begin(), it->second.end(), t);
        if (at == it->second.end()) return false;
        it->second.erase(at);
        --total_;
        drop_if_empty(it);
        return true;
    }

    size_t count(Key key) const {
        auto it = queues_.find(key);
        return it == queues_.end() ? 0 : it->second.size();
    }

    // The most urgent waiter (lowest priority number, first queued among equals), taken off
    // its queue; null when none. *left: how many stay queued under key.
    KThread* take_best(Key key, size_t* left = nullptr) {
        auto it = queues_.find(key);
        if (it == queues_.end() || it->second.empty()) {
            if (left) *left = 0;
            return nullptr;
        }
        Queue& q = it->second;
        auto best = best_in(q);
        KThread* t = *best;
        q.erase(best);
        --total_;
        if (left) *left = q.size();
        drop_if_empty(it);
        return t;
    }

    // The waiter take_best would take now, left queued; null when none.
    KThread* peek_best(Key key) const {
        auto it = queues_.find(key);
        return it == queues_.end() || it->second.empty() ? nullptr : *best_in(it->second);
    }

    // Every waiter under key in wake order, taken off the queue.
    Queue take_all(Key key) {
        Queue out;
        auto it = queues_.find(key);
        if (it == queues_.end()) return out;
        out.swap(it->second);
        total_ -= out.size();
        drop_if_empty(it);
        // Each priority read once: one that changes meanwhile must not unsettle the sort.
        std::vector<std::pair<int32_t, KThread*>> keyed;
        keyed.reserve(out.size());
        for (KThread* t : out)
            keyed.emplace_back(urgency(t), t);
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (size_t i = 0; i < keyed.size(); ++i)
            out[i] = keyed[i].second;
        return out;
    }

    template <typename F> void for_each(Key key, F f) const {
        auto it = queues_.find(key);
        if (it != queues_.end())
            for (KThread* t : it->second)
                f(t);
    }
    template <typename F> void for_all(F f) const {
        for (const auto& [key, q] : queues_)
            for (KThread* t : q)
                f(t);
    }

    // Listings over every key.
    size_t size() const { return total_; }

  private:
    // A thread's priority may change while it is queued (SetThreadPriority takes no kernel lock):
    // each pick reads it as it is then.
    static int32_t urgency(const KThread* t) { return t->priority.load(std::memory_order_relaxed); }

    template <typename Q> static auto best_in(Q& q) {
        auto best = q.begin();
        int32_t best_priority = urgency(*best);
        for (auto at = q.begin() + 1; at != q.end(); ++at)
            if (int32_t p = urgency(*at); p < best_priority) best = at, best_priority = p;
        return best;
    }

    // Empty queues stay for reuse (a wait then costs no allocation) until there are many.
    void drop_if_empty(typename std::unordered_map<Key, Queue>::iterator it) {
        if (it->second.empty() && queues_.size() > kKeepEmpty) queues_.erase(it);
    }
    static constexpr size_t kKeepEmpty = 1024;

    std::unordered_map<Key, Queue> queues_;
    size_t total_ = 0;
};

} // namespace zelk::kernel
