// Stopping a long call between passes, and counting the passes done.
//
// Every thread of a call reads `stopped()` between its passes and returns
// when it is set; the calling thread (thread 0 of run_on_threads) also
// runs the caller's poll there, at most every poll_interval, which may set
// it (the binding's poll takes the interpreter lock and runs the signal
// handlers, so Ctrl-C stops a call from Python's main thread).  A stopped
// call's outputs are unspecified: its caller reports the stop instead.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace tessik {

// Long enough that taking the interpreter lock costs nothing measurable,
// short against the second within which Ctrl-C must free the processors.
inline constexpr std::chrono::milliseconds poll_interval{20};

class Interrupt {
public:
    // poll(context) returns false to stop the call; null polls nothing.
    using Poll = bool (*)(void* context);

    Interrupt() = default;
    Interrupt(Poll poll, void* context) noexcept : poll_(poll), context_(context) {}
    Interrupt(const Interrupt&) = delete;
    Interrupt& operator=(const Interrupt&) = delete;

    bool stopped() const noexcept { return stop_.load(std::memory_order_relaxed); }
    void stop() noexcept { stop_.store(true, std::memory_order_relaxed); }

    // On the calling thread only, between passes: the poll when it is due.
    // Returns stopped().
    bool poll_on_caller() noexcept {
        if (stopped()) return true;
        if (poll_ == nullptr) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now < next_poll_) return false;
        next_poll_ = now + poll_interval;
        if (!poll_(context_)) stop();
        return stopped();
    }

    // Units of work done (passes x spectra, or passes x tangent blocks),
    // read by other threads while the call runs.
    void add_done(std::int64_t units) noexcept {
        if (done_) done_->fetch_add(units, std::memory_order_relaxed);
    }
    void count_into(std::atomic<std::int64_t>* done) noexcept { done_ = done; }

private:
    Poll poll_ = nullptr;
    void* context_ = nullptr;
    std::chrono::steady_clock::time_point next_poll_{};
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t>* done_ = nullptr;
};

// The threads of a call that take work from a common counter: the calling
// thread, once there is no work left for it, goes on polling until the
// others are done, so that a stop still reaches a call whose last blocks
// run on other threads.  Its sleeps between looks start at team_first_sleep
// and double up to team_longest_sleep: a call of a single pass (the
// hold-out's) ends within a few tens of microseconds of its last thread,
// and a long one wakes about once a millisecond.
inline constexpr std::chrono::microseconds team_first_sleep{10};
inline constexpr std::chrono::microseconds team_longest_sleep{1000};

class PollingTeam {
public:
    explicit PollingTeam(int threads) noexcept : running_(threads) {}

    // At the end of thread t's work.
    void finished(int t, Interrupt& interrupt) noexcept {
        running_.fetch_sub(1, std::memory_order_acq_rel);
        if (t != 0) return;
        std::chrono::microseconds sleep = team_first_sleep;
        while (running_.load(std::memory_order_acquire) > 0) {
            interrupt.poll_on_caller();
            std::this_thread::sleep_for(sleep);
            sleep = std::min(sleep * 2, team_longest_sleep);
        }
    }

private:
    std::atomic<int> running_;
};

}  // namespace tessik
