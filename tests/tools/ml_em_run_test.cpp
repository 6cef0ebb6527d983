// The ML-EM entry of the kernels (kernels/ml_em_run.hpp) as a second caller
// sees it: the hook between passes, continuing a run from its estimate, the
// expected counts the hook is promised, the row description, and the same
// bits from the fused and the step-by-step passes.  Built and run by
// test_ml_em_run_cpp.py; prints "N passed, N failed" and exits non-zero
// when a case fails.
#include "kernels/ml_em_run.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace tessik;

// The counters are shared by all the tests; main derives the exit status from the second, so a
// case only counts if it goes through check.
int passed = 0;
int failed = 0;

// A failure is printed and counted but does not stop the run, so later cases still execute. The
// detail number appears only on failure; the callers pass the value or mode that tells cases with
// the same text apart.
void check(bool ok, const char* what, int detail = 0) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAILED: %s (%d)\n", what, detail);
    }
}

// Compares representations, not values: 0.0 and -0.0 differ, and there is no tolerance for
// rounding. The size test comes first so that memcmp never reads past the shorter vector.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// A response with rows of every kind: bands, ascending runs, rows out of
// order or with repeated channels, short runs, empty rows.
struct Response {
    // Starts with the 0 of the first row, so after n calls of row() there are n + 1 offsets and
    // row j covers the entries offsets[j] up to, not including, offsets[j + 1].
    std::vector<std::int64_t> offsets{0};
    std::vector<std::int32_t> indices;
    std::vector<double> values;
    std::vector<double> sensitivity;
    std::ptrdiff_t n = 0;
    std::ptrdiff_t m = 0;

    // Appends one row and keeps the channels exactly as given, neither sorted nor merged, because
    // the order and the repeats are what the tests vary. It does not touch m: the caller has to
    // set m above the largest channel used.
    void row(const std::vector<std::int32_t>& channels, std::mt19937_64& rng) {
        std::uniform_real_distribution<double> value(0.05, 1.0);
        for (std::int32_t i : channels) {
            indices.push_back(i);
            values.push_back(value(rng));
        }
        offsets.push_back(static_cast<std::int64_t>(indices.size()));
        // Drawn separately, between 0.55 and 1.5, so it is not the sum of the row's values and
        // stays positive even for an empty row.
        sensitivity.push_back(0.5 + value(rng));
        ++n;
    }
};

std::vector<std::int32_t> span(std::int32_t first, std::int32_t length) {
    std::vector<std::int32_t> c;
    for (std::int32_t i = 0; i < length; ++i) c.push_back(first + i);
    return c;
}

std::vector<std::int32_t> join(std::vector<std::int32_t> a, const std::vector<std::int32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Response mixed_response(int rows, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Response r;
    // Must exceed every channel generated below. The largest comes from a single span: first is at
    // most 39 and the length at most 60, giving channel 98.
    r.m = 120;
    for (int j = 0; j < rows; ++j) {
        const std::int32_t first = static_cast<std::int32_t>(rng() % 40);
        switch (rng() % 6) {
            case 0: r.row(span(first, 1 + static_cast<std::int32_t>(rng() % 60)), rng); break;
            // Runs of 20, 1 and 30 entries with gaps between them: for first = 0 the channels are
            // 0-19, 21 and 24-53.
            case 1: r.row(join(join(span(first, 20), span(first + 21, 1)), span(first + 24, 30)), rng); break;
            case 2: r.row(join(span(first + 30, 15), span(first, 15)), rng); break;        // out of order
            case 3: r.row(join(span(first, 15), span(first + 14, 15)), rng); break;        // repeats a channel
            case 4: r.row(join(span(first, 3), join(span(first + 4, 3), span(first + 8, 3))), rng); break;  // short
            default: r.row({}, rng); break;
        }
    }
    return r;
}

// Owns the tables handed to ml_em_prepare. ml_em_run later receives only the plan member, so keep
// this object and its Response alive and unchanged while the plan is in use, and do not copy it:
// the copy's plan would still refer to the original's tables.
struct Plan {
    std::vector<RowSpan> rows;
    std::vector<RowRun> runs;
    std::vector<double> divisors;
    std::vector<double> spaced;  // the values at every second element
    MlEmPlan plan;

    // A run_capacity of SIZE_MAX means the size counted by ml_em_plan_sizes; any other number
    // replaces it, and 0 leaves no room for runs at all.
    Plan(Response& r, bool strided_values = false, std::size_t run_capacity = SIZE_MAX) {
        const auto nnz = static_cast<std::ptrdiff_t>(r.values.size());
        auto values = adjacent(r.values.data(), nnz);
        if (strided_values) {
            // Strided values take the step-by-step passes.
            spaced.assign(2 * r.values.size(), 0.0);
            // The odd elements stay 0.0, so code that ignored the stride would read zeros and give
            // different results.
            for (std::size_t k = 0; k < r.values.size(); ++k) spaced[2 * k] = r.values[k];
            // Strides are in bytes: two doubles here, not 2.
            values = Strided<double, 1>{spaced.data(), {nnz}, {2 * static_cast<std::ptrdiff_t>(sizeof(double))}};
        }
        const MlEmResponse response{adjacent(r.offsets.data(), r.n + 1),
                                    adjacent(r.indices.data(), static_cast<std::ptrdiff_t>(r.indices.size())),
                                    values, adjacent(r.sensitivity.data(), r.n), r.n, r.m};
        MlEmPlanSizes sizes = ml_em_plan_sizes(response);
        // Has to happen before the resize and the prepare call, since the same sizes both allocate
        // the table and tell ml_em_prepare how much it may fill.
        if (run_capacity != SIZE_MAX) sizes.runs = run_capacity;
        rows.resize(sizes.rows);
        runs.resize(sizes.runs);
        divisors.resize(sizes.divisors);
        plan = ml_em_prepare(response, MlEmPlanMemory{rows.data(), runs.data(), divisors.data(), sizes});
    }
};

// One spectrum's arrays; `strided` puts x, e and r at every second element.
struct Spectrum {
    // Only the three _store vectors are spaced by step; y and c are adjacent in both layouts.
    std::vector<double> y, x_store, e_store, r_store, c;
    std::ptrdiff_t n, m, step;

    Spectrum(const Response& r, bool strided) : n(r.n), m(r.m), step(strided ? 2 : 1) {
        // The fixed seed gives every Spectrum of the same response the same y, which is what makes
        // separate runs comparable bit for bit.
        std::mt19937_64 rng(99);
        std::uniform_real_distribution<double> count(0.0, 400.0);
        for (std::ptrdiff_t i = 0; i < m; ++i) y.push_back(count(rng));
        // Every run starts from an estimate of all ones; the zero-pass case relies on this value.
        x_store.assign(static_cast<std::size_t>(n * step), 1.0);
        e_store.assign(static_cast<std::size_t>(m * step), 0.0);
        r_store.assign(static_cast<std::size_t>(m * step), 0.0);
        c.assign(static_cast<std::size_t>(n), 0.0);
    }
    Strided<double, 1> view(std::vector<double>& v, std::ptrdiff_t size) {
        return Strided<double, 1>{v.data(), {size}, {step * static_cast<std::ptrdiff_t>(sizeof(double))}};
    }
    // These are views into the members, not copies. A second ml_em_run on the same Spectrum
    // therefore continues from the estimate the first one left in x_store.
    MlEmSpectrum spectrum() { return MlEmSpectrum{adjacent(y.data(), m), view(x_store, n)}; }
    MlEmWork work() { return MlEmWork{view(e_store, m), view(r_store, m), c.data()}; }
    std::vector<double> x() const { return every(x_store, n); }
    std::vector<double> e() const { return every(e_store, m); }
    // Packs the used elements together, so strided and adjacent results can be compared directly.
    std::vector<double> every(const std::vector<double>& v, std::ptrdiff_t size) const {
        std::vector<double> out;
        for (std::ptrdiff_t i = 0; i < size; ++i) out.push_back(v[static_cast<std::size_t>(i * step)]);
        return out;
    }
};

// The reference for the hook's promise, computed from the packed values by a separate forward
// projection. It is compared by bits, so a changed order of summation in either place can fail the
// test.
std::vector<double> expected_counts(const Response& r, const std::vector<double>& x) {
    std::vector<double> e(static_cast<std::size_t>(r.m));
    forward_project(r.offsets.data(), r.indices.data(), r.values.data(), x.data(), r.n, e.data(), r.m);
    return e;
}

// Uses a fresh Spectrum per call, so no state passes between runs. test_hook compares its own runs
// with this one, so the 0.05 must be the same in both places.
std::vector<double> run(Response& r, const Plan& plan, bool strided, std::int32_t passes, bool smoothing) {
    Spectrum s(r, strided);
    ml_em_run(plan.plan, s.spectrum(), s.work(), MlEmPasses{passes, smoothing, 0.05});
    return s.x();
}

void test_layouts_agree(Response& r) {
    // The first plan with adjacent arrays is the reference; the other two differ from it only in
    // value stride or in run capacity.
    Plan fused(r), stepwise(r, true), no_runs(r, false, 0);
    check(fused.plan.rows != nullptr && stepwise.plan.rows == nullptr, "strided values take the step-by-step passes");
    // Without any runs in the response, the comparison with no_runs below would prove nothing.
    check(fused.plan.runs_used > 0 && fused.plan.runs_used == fused.runs.size(),
          "the counted runs fill the table", static_cast<int>(fused.plan.runs_used));
    check(stepwise.runs.empty(), "no run table for the step-by-step passes");
    for (bool smoothing : {false, true}) {
        const std::vector<double> x = run(r, fused, false, 7, smoothing);
        check(same_bits(run(r, fused, true, 7, smoothing), x), "strided estimate and work arrays", smoothing);
        check(same_bits(run(r, stepwise, false, 7, smoothing), x), "step-by-step passes", smoothing);
        check(same_bits(run(r, no_runs, false, 7, smoothing), x), "no run table: runs read as indexed", smoothing);
    }
}

void test_hook(Response& r, bool strided) {
    Plan plan(r);
    for (bool smoothing : {false, true}) {
        const std::vector<double> x7 = run(r, plan, strided, 7, smoothing);
        // Stopped after 3 of 7, then 4 more from the estimate.
        Spectrum s(r, strided);
        std::vector<std::int32_t> seen;
        bool e_right = true;
        const std::int32_t done = ml_em_run(plan.plan, s.spectrum(), s.work(), MlEmPasses{7, smoothing, 0.05},
                                            [&](std::int32_t q) {
                                                seen.push_back(q);
                                                // Both sides use x as it stands inside the hook, so
                                                // e must belong to the estimate just updated, not to
                                                // the one the pass started from.
                                                e_right = e_right && same_bits(s.e(), expected_counts(r, s.x()));
                                                // Returning false ends the run: passes 1 and 2 go
                                                // on, pass 3 stops it, and the return value is the 3
                                                // passes done.
                                                return q < 3;
                                            });
        check(done == 3 && seen == std::vector<std::int32_t>{1, 2, 3}, "hook stops the run", done);
        check(e_right, "e = R^T x when the hook runs", strided);
        check(same_bits(s.x(), run(r, plan, strided, 3, smoothing)), "a stopped run is a shorter run", smoothing);
        std::int32_t calls = 0;
        // Reuses s, so these passes start from the estimate after 3. The run above stopped before
        // its last pass; this one goes to the end, and the extra true asks for e to be valid there
        // too.
        const std::int32_t rest = ml_em_run(plan.plan, s.spectrum(), s.work(),
                                            MlEmPasses{4, smoothing, 0.05, true}, [&](std::int32_t q) {
                                                ++calls;
                                                e_right = e_right && same_bits(s.e(), expected_counts(r, s.x()));
                                                return q > 0;
                                            });
        check(rest == 4 && calls == 4, "every pass calls the hook, the last included", rest);
        check(e_right, "e after the last pass when asked", strided);
        check(same_bits(s.x(), x7), "3 passes and 4 more are 7", smoothing);
    }
    Spectrum s(r, strided);
    int calls = 0;
    // The hook would count itself and let the run go on, so calls staying 0 shows it was not
    // reached.
    const std::int32_t none = ml_em_run(plan.plan, s.spectrum(), s.work(), MlEmPasses{0, false, 0.0},
                                        [&](std::int32_t) { return ++calls > 0; });
    check(none == 0 && calls == 0 && s.x() == std::vector<double>(static_cast<std::size_t>(r.n), 1.0),
          "no passes: x untouched, no hook");
}

// The checks address rows by position, so the order of the r.row calls is part of the test.
void test_row_kinds() {
    std::mt19937_64 rng(5);
    Response r;
    r.m = 200;
    r.row(span(10, 30), rng);                                   // band
    // Channels 0-11 and 13-24: 24 entries in 2 runs average exactly 12, the shortest average seen
    // here to be kept as runs. The next row, 22 entries in 2 runs, falls just below.
    r.row(join(span(0, 12), span(13, 12)), rng);                // two runs averaging 12
    r.row(join(span(0, 11), span(12, 11)), rng);                // averaging 11: indexed
    r.row(join(span(0, 12), span(12, 12)), rng);                // touching: one band
    // Channel 11 ends the first span and starts the second, so the row does not ascend strictly.
    r.row(join(span(0, 12), span(11, 12)), rng);                // a repeated channel: indexed
    r.row(join(span(50, 12), span(0, 12)), rng);                // out of order: indexed
    r.row({}, rng);                                             // empty: a band of none
    // The average decides, not the shortest run: 61 entries in 3 runs is about 20, so the single
    // entry at channel 31 does not make the row indexed.
    r.row(join(span(0, 30), join(span(31, 1), span(40, 30))), rng);  // a run of one entry
    Plan plan(r);
    // As the checks read it, runs is 1 for a band, 0 for an indexed row and otherwise the number
    // of table entries, with channel -1 in the last case.
    const RowSpan* rows = plan.plan.rows;
    check(rows[0].channel == 10 && rows[0].runs == 1 && rows[0].length == 30, "band");
    check(rows[1].channel == -1 && rows[1].runs == 2, "runs", rows[1].runs);
    check(rows[2].runs == 0, "short runs are indexed", rows[2].runs);
    check(rows[3].channel == 0 && rows[3].runs == 1 && rows[3].length == 24, "touching runs make a band");
    check(rows[4].runs == 0 && rows[5].runs == 0, "repeated or descending channels are indexed");
    check(rows[6].length == 0 && rows[6].runs == 1, "empty row");
    check(rows[7].runs == 3, "a run of one entry", rows[7].runs);
    // first_run is an index into the one run table that all rows share.
    const RowRun* runs = plan.plan.runs + rows[7].first_run;
    check(runs[0].channel == 0 && runs[0].length == 30 && runs[1].channel == 31 && runs[1].length == 1 &&
              runs[2].channel == 40 && runs[2].length == 30,
          "the runs of a row in position order");
    // A table for three runs: row 1 takes two, row 7 no longer fits.
    Plan small(r, false, 3);
    // Bands take no table entries. After row 1 has used 2 of 3, row 7 would need 3 more, so it is
    // indexed as a whole and runs_used stays at 2.
    check(small.plan.rows[1].runs == 2 && small.plan.rows[7].runs == 0 && small.plan.runs_used == 2,
          "rows beyond the run table are indexed");
}

}  // namespace

int main() {
    Response r = mixed_response(97, 1);
    test_layouts_agree(r);
    test_hook(r, false);
    test_hook(r, true);
    test_row_kinds();
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
