// The barrier between the phases of a pass that several threads share.
//
// A phase of the split passes lasts from a few microseconds to a
// millisecond, so a waiter first spins (a wake-up from the kernel costs tens
// of microseconds, more than many phases), then sleeps on the generation
// counter, so that a thread with nothing to do hands its core to one that
// has work: with more threads than free cores, a barrier that only spins
// keeps the core of the thread everyone waits for busy with waiting (a pass
// ran 9x slower at 16 threads than at 12 on a busy machine).
//
// The completion step runs on the last thread to arrive while every other
// waits, so that what it writes is seen by all after the barrier.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tessik {

// A waiter spins on the processor for barrier_spin (about the length of a
// short phase), then keeps looking but yields its core to any other thread
// that may run there, and sleeps only after barrier_yield.  On a virtual
// machine a sleeping processor takes 50-200 us to wake; once one thread
// arrives that late, the others outwait a short spin and sleep too, and
// every later phase pays the wake-up (measured: 16 threads ran a pass 25x
// slower than 4 with a 50 us spin).  Yielding keeps the thread awake where
// its core is free and gives the core away where it is not.
inline constexpr std::chrono::microseconds barrier_spin{20};
inline constexpr std::chrono::microseconds barrier_yield{2000};

inline void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

template <class Completion>
class PhaseBarrier {
public:
    PhaseBarrier(int count, Completion completion) noexcept : count_(count), completion_(completion) {}
    PhaseBarrier(const PhaseBarrier&) = delete;
    PhaseBarrier& operator=(const PhaseBarrier&) = delete;

    void arrive_and_wait() noexcept {
        const std::uint32_t generation = generation_.load(std::memory_order_acquire);
        if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == count_) {
            completion_();
            arrived_.store(0, std::memory_order_relaxed);
            // seq_cst with the sleepers' count: either a sleeper sees the new
            // generation before it sleeps, or this sees the sleeper.
            generation_.store(generation + 1, std::memory_order_seq_cst);
            if (sleepers_.load(std::memory_order_seq_cst) > 0) generation_.notify_all();
            return;
        }
        const auto began = std::chrono::steady_clock::now();
        for (int round = 0;; ++round) {
            if (generation_.load(std::memory_order_acquire) != generation) return;
            spin_pause();
            if ((round & 63) == 63 && std::chrono::steady_clock::now() - began >= barrier_spin) break;
        }
        for (;;) {
            if (generation_.load(std::memory_order_acquire) != generation) return;
            std::this_thread::yield();
            if (std::chrono::steady_clock::now() - began >= barrier_yield) break;
        }
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        while (generation_.load(std::memory_order_seq_cst) == generation)
            generation_.wait(generation, std::memory_order_acquire);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }

private:
    const int count_;
    Completion completion_;
    std::atomic<int> arrived_{0};
    std::atomic<std::uint32_t> generation_{0};
    std::atomic<int> sleepers_{0};
};

// The barrier of a phase with nothing to do at its end.
struct NoCompletion {
    void operator()() const noexcept {}
};

}  // namespace tessik
