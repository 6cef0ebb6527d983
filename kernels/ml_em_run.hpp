// The one entry of the ML-EM iteration: every caller (a binding, a batch of
// spectra) runs its passes here, over memory the caller provides, and so
// gets the same choice of passes and the same bits.
//
// Two steps, so that spectra that share a response share its preparation:
//   ml_em_prepare, once per response and sensitivity: the description of the
//     rows for the fused passes and the divisors of the update, written into
//     an MlEmPlanMemory of ml_em_plan_sizes;
//   ml_em_run, once per spectrum: the passes from the caller's estimate, with
//     work arrays of ml_em_work_sizes, each spectrum (or thread) its own.
// The fused passes (ml_em_fused.hpp) run when the stored entries, the
// estimate and the work arrays are contiguous; any other layout takes the
// steps of ml_em.hpp through the strides.  Both give the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "ml_em.hpp"
#include "ml_em_fused.hpp"
#include "strided.hpp"
#include "vector_clones.hpp"

namespace tessik {

// The response and the sensitivity, as the caller holds them.  Read only.
struct MlEmResponse {
    Strided<std::int64_t, 1> offsets;  // [n + 1]
    Strided<std::int32_t, 1> indices;  // [covering every position of a non-empty row]
    Strided<double, 1> values;         // [as indices]
    Strided<double, 1> sensitivity;    // [>= n]
    std::ptrdiff_t n;                  // bins
    std::ptrdiff_t m;                  // channels
};

// Element counts of the memory ml_em_prepare fills.
struct MlEmPlanSizes {
    std::size_t rows;      // RowSpan
    std::size_t runs;      // RowRun
    std::size_t divisors;  // double
};

// Whether the passes over this response can be fused: the stored entries
// are contiguous.
inline bool fused_response(const MlEmResponse& response) noexcept {
    return response.indices.contiguous() && response.values.contiguous();
}

// The sizes for `response`, one scan of its rows to count their runs.
// Precondition: check_csr finds no fault.  Cost: O(n + positions covered
// by the rows) when the passes can be fused, else O(1).
inline MlEmPlanSizes ml_em_plan_sizes(const MlEmResponse& response) noexcept {
    const std::size_t rows = response.n > 0 ? static_cast<std::size_t>(response.n) : 0;
    if (!fused_response(response)) return MlEmPlanSizes{rows, 0, rows};
    const std::size_t runs = with_accesses(
        [&](auto of, auto ix) { return count_row_runs(of, ix, response.n); }, response.offsets, response.indices);
    return MlEmPlanSizes{rows, runs, rows};
}

// Caller memory of at least the sizes that ml_em_plan_sizes gives.
struct MlEmPlanMemory {
    RowSpan* rows;
    RowRun* runs;
    double* divisors;
    MlEmPlanSizes sizes;
};

// A prepared response: what every spectrum's passes read.  Refers to the
// caller's arrays and plan memory, which must outlive it unchanged.
struct MlEmPlan {
    MlEmResponse response;
    const RowSpan* rows;      // [n]; null when the stored entries are strided
    const RowRun* runs;       // the run table of the rows
    const double* divisors;   // [n], update_divisor(sensitivity[j])
    std::size_t runs_used;
};

// Prepares `response` for ml_em_run.
// Preconditions: check_csr finds no fault; sensitivity holds n elements;
// memory of the sizes ml_em_plan_sizes(response) gives (with a smaller run
// table the rows that do not fit are read through their indices: the same
// bits, more slowly).
// Cost: O(n + positions covered by the rows); no allocation.
inline MlEmPlan ml_em_prepare(const MlEmResponse& response, const MlEmPlanMemory& memory) noexcept {
    MlEmPlan plan{response, nullptr, memory.runs, memory.divisors, 0};
    if (!fused_response(response)) return plan;
    with_accesses(
        [&](auto of, auto ix) {
            plan.runs_used = describe_rows(of, ix, response.n, memory.rows, memory.runs, memory.sizes.runs);
        },
        response.offsets, response.indices);
    with_access(response.sensitivity, [&](auto s) { sensitivity_divisors(s, response.n, memory.divisors); });
    plan.rows = memory.rows;
    return plan;
}

// One spectrum: its measurement and its estimate.
struct MlEmSpectrum {
    Strided<double, 1> y;  // [m], read
    Strided<double, 1> x;  // [n], the starting estimate in, the result out
};

// Element counts of one spectrum's work arrays.
struct MlEmWorkSizes {
    std::size_t e;  // m
    std::size_t r;  // m
    std::size_t c;  // n
};

inline MlEmWorkSizes ml_em_work_sizes(std::ptrdiff_t n, std::ptrdiff_t m) noexcept {
    const std::size_t bins = n > 0 ? static_cast<std::size_t>(n) : 0;
    const std::size_t channels = m > 0 ? static_cast<std::size_t>(m) : 0;
    return MlEmWorkSizes{channels, channels, bins};
}

// One spectrum's work arrays, written by every pass before they are read:
// the expected counts e and the ratios r (any layout; the fused passes want
// them contiguous) and the back-projection c of the step-by-step passes.
struct MlEmWork {
    Strided<double, 1> e;  // [m]
    Strided<double, 1> r;  // [m]
    double* c;             // [n]
};

// A contiguous array as a view.
template <class T>
Strided<T, 1> adjacent(T* data, std::ptrdiff_t size) noexcept {
    return Strided<T, 1>{data, {size}, {static_cast<std::ptrdiff_t>(sizeof(T))}};
}

// Whether ml_em_run takes the fused passes: the plan describes its rows
// (the stored entries are contiguous), and the estimate and the work
// arrays are contiguous.  Otherwise the step-by-step passes run, which read
// every offset and every covered position of the response.
inline bool ml_em_fuses(const MlEmPlan& plan, const MlEmSpectrum& spectrum, const MlEmWork& work) noexcept {
    return plan.rows != nullptr && spectrum.x.contiguous() && work.e.contiguous() && work.r.contiguous();
}

// Up to passes.iterations passes of ML-EM on spectrum.x.
// after_pass(q) (a callable bool(std::int32_t)) runs after pass q, 1-based,
// the last one included: x then holds the estimate of pass q, r the ratios
// of pass q, and e = R^T x when q < passes.iterations or
// passes.expected_after_last (the forward projection the next pass needs).
// Returning false ends the run there, so a caller can stop on a signal or
// on a rule; running q passes and then the rest from the estimate gives the
// same bits as running them at once.  Returns the passes run.
// Preconditions: plan from ml_em_prepare, its arrays unchanged since; y
// holds m elements and x n; work as ml_em_work_sizes(n, m); x and the work
// arrays overlap nothing else.
// Cost: O(nnz + n + m) per pass; no allocation.
// Static: the loader's resolver of the clones would otherwise be exported
// from the module whatever its visibility, so each binding keeps its own.
template <class Hook = EveryPass>
TESSIK_VECTOR_CLONES static std::int32_t ml_em_run(const MlEmPlan& plan, const MlEmSpectrum& spectrum,
                                            const MlEmWork& work, const MlEmPasses& passes,
                                            Hook&& after_pass = {}) noexcept {
    const MlEmResponse& response = plan.response;
    if (!ml_em_fuses(plan, spectrum, work)) {
        const MlEmArrays arrays{spectrum.y, response.offsets, response.indices, response.values,
                                response.sensitivity, spectrum.x, work.e, work.r, work.c, response.n, response.m};
        return ml_em(arrays, passes, after_pass);
    }
    const FusedArrays fused{plan.rows, response.indices.data, response.values.data, plan.divisors, spectrum.x.data,
                            work.e.data, work.r.data, response.n, response.m, plan.runs};
    return with_access(spectrum.y, [&](auto y) { return ml_em_fused(y, fused, passes, after_pass); });
}

}  // namespace tessik
