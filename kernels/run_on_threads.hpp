// Running one body on several threads for the length of one call.
//
// The engine starts its threads per call (std::jthread) rather than keeping a
// pool: a call does seconds of work, starting sixteen threads costs about a
// tenth of a millisecond, and nothing outlives the call that could hold a
// reference into the caller's arrays.  Results never depend on the number of
// threads: every split the engine makes keeps each sum's order, so a thread
// count only decides who computes which independent sums.
#pragma once

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace tessik {

// The processors this process may run on (its affinity mask), at least 1.
inline int usable_cores() noexcept {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return count;
    }
#endif
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? static_cast<int>(hardware) : 1;
}

// Calls body(t) for t = 0 ... count - 1, each on a thread of its own; t = 0
// runs on the calling thread.  Returns when every body has returned.
// The bodies must not throw.  If a thread cannot be started, none of the
// bodies runs and the std::system_error is passed on: a body that waits for
// its peers (a barrier of `count`) never waits for one that does not exist.
template <class Body>
void run_on_threads(int count, Body&& body) {
    if (count <= 1) {
        body(0);
        return;
    }
    enum : int { waiting, go, abandon };
    std::atomic<int> state{waiting};
    std::vector<std::jthread> workers;
    workers.reserve(static_cast<std::size_t>(count - 1));
    try {
        for (int t = 1; t < count; ++t)
            workers.emplace_back([&state, &body, t] {
                state.wait(waiting, std::memory_order_acquire);
                if (state.load(std::memory_order_acquire) == go) body(t);
            });
    } catch (...) {
        state.store(abandon, std::memory_order_release);
        state.notify_all();
        throw;  // the started workers are joined as `workers` goes
    }
    state.store(go, std::memory_order_release);
    state.notify_all();
    body(0);
}

}  // namespace tessik
