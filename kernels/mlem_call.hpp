// What the paths of the batch ML-EM share: the spectra of a call, its
// outputs and its settings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "deviance.hpp"
#include "expected_deviance.hpp"
#include "interrupt.hpp"
#include "strided.hpp"

namespace tessik::engine {

// The spectra of one call.  counts (k, m) and start (k, n) may have any byte
// strides (a row stride of 0 shares one start among all spectra).
struct Spectra {
    Strided<double, 2> counts;
    Strided<double, 2> start;
    bool ones = true;  // start not given: every bin 1.0
    // Known expected background counts b (k, m), any strides (row stride 0:
    // one b for all), when has_background: the model of every pass is then
    // e = (R^T x) + b, b added channel by channel once R^T x is complete.
    // Without it no pass adds anything (not even 0.0).
    Strided<double, 2> background;
    bool has_background = false;
    std::ptrdiff_t k = 0;
};

// Outputs, all C order: estimate (k, n); passes, reason (k); change and
// deviance and expected (k, columns) or null, already filled with NaN.
struct MlemOutput {
    double* estimate = nullptr;
    std::int64_t* passes = nullptr;
    std::int8_t* reason = nullptr;
    double* change = nullptr;
    double* deviance = nullptr;
    double* expected = nullptr;  // the expected deviance per channel (expected_deviance.hpp)
    std::int64_t columns = 0;

    // The end of pass `pass` of spectrum s: its statistics into the history
    // when that is kept, then the rules.  Returns -1 to go on, else the
    // reason, stored with the passes run.
    int end_pass(const StopRules& rules, std::ptrdiff_t s, std::int64_t pass, double change,
                 double deviance, double expected) const noexcept {
        if (rules.history) {
            this->change[s * columns + (pass - 1)] = change;
            this->deviance[s * columns + (pass - 1)] = deviance;
            // Left NaN where no rule asked for it (StopRules::need_expected).
            if (rules.need_expected()) this->expected[s * columns + (pass - 1)] = expected;
        }
        const int why = rules.decide(pass, change, deviance, expected);
        if (why >= 0) {
            passes[s] = pass;
            reason[s] = static_cast<std::int8_t>(why);
        }
        return why;
    }
};

struct MlemSettings {
    StopRules rules;
    double lambda = 0.0;  // the sweep runs when lambda != 0
    int threads = 1;      // >= 1
    Interrupt* interrupt = nullptr;  // never null once mlem has started
};

inline bool sweeps(double lambda) noexcept { return lambda != 0.0; }

// Between passes: whether to stop the call (the calling thread polls first).
inline bool interrupted(const MlemSettings& set, bool caller) noexcept {
    return caller ? set.interrupt->poll_on_caller() : set.interrupt->stopped();
}

}  // namespace tessik::engine
