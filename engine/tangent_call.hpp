// The arguments that mlem_jacobian and mlem_std share, checked and copied.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "arrays.hpp"
#include "calls.hpp"
#include "response.hpp"

namespace tessik::engine {

struct TangentCall {
    std::ptrdiff_t n = 0, m = 0;
    std::int64_t passes = 0;
    double smoothing = 0.0;
    int threads = 1;
    LargeVector<double> y, x0;  // x0: ones when no start was given
    LargeVector<double> background;  // [m] when has_background
    bool has_background = false;
    std::shared_ptr<PreparedResponse> response;
    Job* job = nullptr;
};

// Checks every argument, then copies the arrays (no Python code runs in
// between), and refuses a CSR fault of the copies.
TangentCall take_tangent_call(const char* function, nb::handle counts, nb::handle offsets, nb::handle indices,
                              nb::handle values, nb::handle sensitivity, nb::handle start, std::int64_t passes,
                              double smoothing, int threads, nb::handle job, nb::handle background);

// Runs run(prepared, interrupt) without the interpreter lock, over the
// prepared copies; the Job (when given) counts total units and progress.
// Raises for an interrupted call.
template <class Run>
void run_tangents(const char* function, TangentCall& call, std::int64_t total, Run&& run) {
    PythonPoll poll;
    poll.job = call.job;
    Interrupt interrupt(&PythonPoll::poll, &poll);
    if (call.job) {
        call.job->done.store(0, std::memory_order_relaxed);
        call.job->total.store(total, std::memory_order_relaxed);
        interrupt.count_into(&call.job->done);
    }
    {
        nb::gil_scoped_release unlocked;
        run(*call.response, interrupt);
    }
    if (interrupt.stopped()) raise_stopped(function, poll);
}

}  // namespace tessik::engine
