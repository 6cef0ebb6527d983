// The expectation of the Poisson deviance of one channel,
//
//   D(mu) = E_{Y ~ Poisson(mu)} [ 2 (Y ln(Y / mu) - (Y - mu)) ],  Y ln Y = 0 at Y = 0,
//
// the noise level a correct model's deviance scatters around (the
// discrepancy principle for Poisson data, Bertero et al., Inverse Problems
// 26 (2010) 105004).  As E[Y] = mu, D(mu) = 2 (E[Y ln Y] - mu ln mu).
// Two evaluations, each O(1) per channel:
//   mu <  20   D = 2 mu (G(mu) - ln mu) with G(mu) = E[ln(1 + Y)], read from a
//              table of G and its derivative G'(mu) = E[ln((Y + 2) / (Y + 1))]
//              at mu = 0, 0.05, ..., 20 by cubic Hermite interpolation (the
//              error at most h^4 max|G''''| / 384, G'''' = E[the fourth
//              difference of ln(1 + y)], |G''''| <= 0.117: 2e-9 in G).  The
//              table is made once, on first use, from the series
//              G = e^-mu sum_{k>=1} mu^k ln(k + 1) / k! (and the same for G'),
//              summed up to k = mu + 10 sqrt(mu) + 25 (the Poisson tail
//              beyond lies below 1e-20);
//   mu >= 20   the asymptotic expansion in 1/mu, from the Taylor series of
//              y ln y about mu and the central moments of the Poisson law:
//              D = 1 + 1/(6 mu) + 1/(6 mu^2) + 19/(60 mu^3) + 9/(10 mu^4)
//                    + 863/(252 mu^5) + 1375/(84 mu^6) + 33953/(360 mu^7)
//                    + 57281/(90 mu^8);
//              the first omitted term, 3250433/(660 mu^9), is below 1e-8 at
//              mu = 20.
// Against the exact sum over y, from mu = 1e-6 to 1e6 (tests/engine): within
// 2e-8 relative, the largest error at mu = 20 where the expansion takes
// over; within 2e-9 below it.  Cost: one logarithm and about 20 operations
// below 20, a polynomial of 8 terms above.  D(0) = 0; NaN stays NaN; a
// negative mean (no Poisson law) gives NaN; D(inf) = 1.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace tessik::engine {

inline constexpr double expected_deviance_switch = 20.0;
inline constexpr int expected_deviance_terms = 96;  // > 20 + 10 sqrt(20) + 25 + 1
inline constexpr int expected_deviance_per_unit = 20;  // table nodes per unit of mu: h = 0.05
inline constexpr int expected_deviance_nodes = 20 * expected_deviance_per_unit;  // intervals

// G(mu_i) and G'(mu_i) at mu_i = i / 20, i = 0 ... 400.
struct ExpectedDevianceTable {
    std::array<double, expected_deviance_nodes + 1> g{}, slope{};
};

inline const ExpectedDevianceTable& expected_deviance_table() noexcept {
    static const ExpectedDevianceTable table = [] {
        std::array<double, expected_deviance_terms> logs{};  // ln(k + 1)
        for (int k = 0; k < expected_deviance_terms; ++k) logs[static_cast<std::size_t>(k)] = std::log(k + 1.0);
        ExpectedDevianceTable t;
        for (int i = 0; i <= expected_deviance_nodes; ++i) {
            const double mu = i / static_cast<double>(expected_deviance_per_unit);
            const int last = static_cast<int>(mu + 10.0 * std::sqrt(mu) + 25.0);
            double term = 1.0;  // mu^k / k!
            double sum = 0.0;
            double step = logs[1] - logs[0];
            for (int k = 1; k <= last; ++k) {
                const auto at = static_cast<std::size_t>(k);
                term = term * (mu / k);
                sum = sum + term * logs[at];
                step = step + term * (logs[at + 1] - logs[at]);
            }
            const double weight = std::exp(-mu);
            t.g[static_cast<std::size_t>(i)] = weight * sum;
            t.slope[static_cast<std::size_t>(i)] = weight * step;
        }
        return t;
    }();
    return table;
}

inline double expected_deviance(double mu) noexcept {
    if (!(mu >= 0.0)) return std::nan("");
    if (mu == 0.0) return 0.0;
    if (mu >= expected_deviance_switch) {
        const double u = 1.0 / mu;
        double p = 57281.0 / 90.0;
        p = p * u + 33953.0 / 360.0;
        p = p * u + 1375.0 / 84.0;
        p = p * u + 863.0 / 252.0;
        p = p * u + 9.0 / 10.0;
        p = p * u + 19.0 / 60.0;
        p = p * u + 1.0 / 6.0;
        p = p * u + 1.0 / 6.0;
        return 1.0 + p * u;
    }
    const ExpectedDevianceTable& t = expected_deviance_table();
    const double x = mu * static_cast<double>(expected_deviance_per_unit);
    const int node = std::min(static_cast<int>(x), expected_deviance_nodes - 1);
    const auto i = static_cast<std::size_t>(node);
    const double s = x - node;
    const double r = 1.0 - s;
    const double h = 1.0 / static_cast<double>(expected_deviance_per_unit);
    const double g = ((((1.0 + 2.0 * s) * r) * r) * t.g[i] + ((s * r) * r) * (h * t.slope[i])) +
                     ((s * s) * (3.0 - 2.0 * s)) * t.g[i + 1] + ((s * s) * (s - 1.0)) * (h * t.slope[i + 1]);
    return (2.0 * mu) * (g - std::log(mu));
}

// The sum over channels of D(e_i), divided by m: on the scale of the
// deviance per channel (deviance.hpp), ascending i.  e[i * stride].
inline double expected_deviance_per_channel(const double* e, std::ptrdiff_t m, std::ptrdiff_t stride) noexcept {
    double sum = 0.0;
    for (std::ptrdiff_t i = 0; i < m; ++i) sum = sum + expected_deviance(e[i * stride]);
    return sum / static_cast<double>(m);
}

// The same from the terms, terms[i] = expected_deviance(e_i), ascending i:
// the same bits as expected_deviance_per_channel.
inline double expected_deviance_from_terms(const double* terms, std::ptrdiff_t m) noexcept {
    double sum = 0.0;
    for (std::ptrdiff_t i = 0; i < m; ++i) sum = sum + terms[i];
    return sum / static_cast<double>(m);
}

}  // namespace tessik::engine
