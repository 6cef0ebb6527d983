// The statistics that stop an unfolding, and the rule that reads them.
//
// After pass p (counted from 1), from the new estimate x_p, the estimate
// x_{p-1} before the pass and the expected counts e = R^T x_p of the new
// estimate (without the 1e-12 guard; it is the forward projection the next
// pass starts from anyway):
//
//   change_p   = max_j |x_p[j] - x_{p-1}[j]| / max_j |x_{p-1}[j]|
//   deviance_p = (2 * S) / m,  S = sum over i ascending of t_i,
//                t_i = (y_i == 0 ? 0 : y_i * log(y_i / e_i)) - (y_i - e_i)
//
// deviance_p is the Poisson deviance per channel: twice the log-likelihood
// ratio of the measured counts against the saturated model, whose terms the
// y log(y/e) of an empty channel (the limit y -> 0) leaves at e.  The maxima
// propagate NaN (a NaN anywhere makes the maximum NaN), and both maxima
// start from 0, so an empty estimate gives 0/0 = NaN; no rule is ever
// satisfied by NaN.  A maximum does not depend on the order in which its
// elements are visited; the sum S runs in ascending i.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tessik::engine {

// The larger of a and b, NaN when either is NaN (acc carries the maximum so far).
inline double max_nan(double acc, double a) noexcept { return (a != a || a > acc) ? a : acc; }

// One term of the deviance sum.
inline double deviance_term(double y, double e) noexcept {
    const double log_term = y == 0.0 ? 0.0 : y * std::log(y / e);
    return log_term - (y - e);
}

// Why a spectrum stopped.
enum Reason : std::int8_t {
    stopped_iterations = 0,
    stopped_tolerance = 1,
    stopped_deviance = 2,
    stopped_discrepancy = 3,
};

struct StopRules {
    std::int64_t iterations = 0;  // passes at most, >= 0
    double tolerance = 0.0;       // 0: rule off
    double deviance_target = 0.0;  // 0: rule off
    bool history = false;         // every statistic recorded for every pass
    // tau of the discrepancy rule, deviance <= tau * expected deviance
    // (expected_deviance.hpp, at the same e); 0: rule off.
    double discrepancy_target = 0.0;

    bool need_change() const noexcept { return tolerance > 0.0 || history; }
    // The expected deviance costs more than the deviance itself where channels
    // hold few counts (a table lookup per channel), so the history holds it only
    // for the rule that reads it; the caller can have it at the end from the
    // refolded means.
    bool need_expected() const noexcept { return discrepancy_target > 0.0; }
    bool need_deviance() const noexcept { return deviance_target > 0.0 || history || need_expected(); }

    // After pass `pass` with the given statistics: -1 to go on, else the reason.
    int decide(std::int64_t pass, double change, double deviance, double expected) const noexcept {
        if (tolerance > 0.0 && change <= tolerance) return stopped_tolerance;
        if (deviance_target > 0.0 && deviance <= deviance_target) return stopped_deviance;
        if (discrepancy_target > 0.0 && deviance <= discrepancy_target * expected) return stopped_discrepancy;
        if (pass >= iterations) return stopped_iterations;
        return -1;
    }
};

// change of one spectrum whose estimates sit at x[j * stride], before[j * stride].
//   x[n], before[n] (strided): inputs.  Cost: O(n).
inline double relative_change(const double* x, const double* before, std::ptrdiff_t n,
                              std::ptrdiff_t stride) noexcept {
    double step = 0.0;
    double size = 0.0;
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const double now = x[j * stride];
        const double was = before[j * stride];
        step = max_nan(step, std::fabs(now - was));
        size = max_nan(size, std::fabs(was));
    }
    return step / size;
}

// deviance of one spectrum: y[i * stride], e[i * stride] for i < m.
// Cost: O(m) logarithms.
inline double deviance_per_channel(const double* y, const double* e, std::ptrdiff_t m,
                                   std::ptrdiff_t stride) noexcept {
    double sum = 0.0;
    for (std::ptrdiff_t i = 0; i < m; ++i) sum = sum + deviance_term(y[i * stride], e[i * stride]);
    return (2.0 * sum) / static_cast<double>(m);
}

// deviance of one spectrum from its terms, terms[i] = deviance_term(y_i, e_i),
// summed in ascending i as deviance_per_channel sums them.  Cost: O(m).
inline double deviance_from_terms(const double* terms, std::ptrdiff_t m) noexcept {
    double sum = 0.0;
    for (std::ptrdiff_t i = 0; i < m; ++i) sum = sum + terms[i];
    return (2.0 * sum) / static_cast<double>(m);
}

}  // namespace tessik::engine
