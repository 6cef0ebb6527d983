// transport(attenuation, k_probability, k_lines, electron, cylinders, *, ...) -> ndarray
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "arrays.hpp"
#include "calls.hpp"
#include "entry_points.hpp"
#include "kernels/photon_transport.hpp"

namespace tessik::engine {

namespace {
constexpr const char* name = "transport";

[[noreturn]] void bad(const std::string& what) { value_error(std::string(name) + "() " + what); }

// The isfinite test is what catches NaN, since NaN < 0.0 is false. The element number in the
// message counts through the row-major copy: with 100 columns, element 205 is row 2, column 5.
void check_table(const char* argument, const LargeVector<double>& table, bool may_be_negative = false) {
    for (std::size_t i = 0; i < table.size(); ++i)
        if (!std::isfinite(table[i]) || (!may_be_negative && table[i] < 0.0))
            bad(std::string("argument '") + argument + "' must hold finite values >= 0, got " +
                std::to_string(table[i]) + " at element " + std::to_string(i));
}

// Works in a fixed order: shapes and scalars are checked on the caller's arrays, the arrays are
// copied, the contents are checked on the copies, and the kernel then reads those copies without
// the interpreter lock. Checking contents before copying would leave a gap in which the caller's
// array could change. The result holds one double per photon.
nb::object transport_body(nb::handle attenuation, nb::handle k_probability, nb::handle k_lines, nb::handle electron,
                          nb::handle cylinders, double grid_start, double grid_step, double source_z,
                          double beam_radius, double energy_lo, double energy_hi, double cutoff, bool electrons,
                          bool rayleigh, double radiation_length, std::uint64_t seed, std::uint64_t stream,
                          std::uint64_t first,
                          std::int64_t photons, int threads) {
    const ArrayArg a = check_array(attenuation, name, "attenuation", Dtype::float64, 2, 2);
    const ArrayArg kp = check_array(k_probability, name, "k_probability", Dtype::float64, 2, 2);
    const ArrayArg kl = check_array(k_lines, name, "k_lines", Dtype::float64, 2, 2);
    const ArrayArg el = check_array(electron, name, "electron", Dtype::float64, 2, 2);
    const ArrayArg cy = check_array(cylinders, name, "cylinders", Dtype::float64, 2, 2);
    check_threads(name, threads);
    // The columns of 'attenuation' set the energy grid for the whole call; 'k_probability' and
    // 'electron' must have the same number of columns, because the kernel gets a single grid
    // length.
    const std::ptrdiff_t grid = a.shape[1];
    if (grid < 2)
        bad("argument 'attenuation' must have at least 2 grid energies (columns), got " + std::to_string(grid));
    // Zero rows need their own test, as 0 % 4 is 0 and would pass as a table of no materials.
    if (a.shape[0] == 0 || a.shape[0] % 4 != 0)
        bad("argument 'attenuation' must have 4 rows per material (photoelectric, Compton, pair, Rayleigh), got " +
            std::to_string(a.shape[0]) + " rows");
    const std::ptrdiff_t materials = a.shape[0] / 4;
    // Shells are stored material after material, max_k_shells rows for each, so 8 attenuation rows
    // mean 2 materials and 2 * max_k_shells rows in both K tables.
    const std::ptrdiff_t shell_rows = materials * max_k_shells;
    if (kp.shape[0] != shell_rows || kp.shape[1] != grid)
        bad("argument 'k_probability' must have shape (" + std::to_string(shell_rows) + ", " + std::to_string(grid) +
            "): " + std::to_string(max_k_shells) + " K shells per material on the grid of 'attenuation', got (" +
            std::to_string(kp.shape[0]) + ", " + std::to_string(kp.shape[1]) + ")");
    if (kl.shape[0] != shell_rows || kl.shape[1] != 4)
        bad("argument 'k_lines' must have shape (" + std::to_string(shell_rows) +
            ", 4): edge, K-alpha, K-beta and K-beta share of each shell, got (" + std::to_string(kl.shape[0]) + ", " +
            std::to_string(kl.shape[1]) + ")");
    if (el.shape[0] != 2 || el.shape[1] != grid)
        bad("argument 'electron' must have shape (2, " + std::to_string(grid) +
            "): the crystal's CSDA range and radiative yield on the grid, got (" + std::to_string(el.shape[0]) + ", " +
            std::to_string(el.shape[1]) + ")");
    if (cy.shape[0] < 1 || cy.shape[1] != 4)
        bad("argument 'cylinders' must have shape (volumes >= 1, 4): radius, z0, z1, material, got (" +
            std::to_string(cy.shape[0]) + ", " + std::to_string(cy.shape[1]) + ")");
    // The comparisons here and below are written negated so that NaN, for which every ordering is
    // false, is refused along with values out of range.
    if (!(grid_start > 0.0) || !std::isfinite(grid_start) || !(grid_step > 0.0) || !std::isfinite(grid_step))
        bad("arguments 'grid_start' and 'grid_step' must be finite and > 0, got " + std::to_string(grid_start) +
            " and " + std::to_string(grid_step));
    if (!std::isfinite(source_z) || !(beam_radius >= 0.0) || !std::isfinite(beam_radius))
        bad("argument 'source_z' must be finite and 'beam_radius' finite and >= 0, got " + std::to_string(source_z) +
            " and " + std::to_string(beam_radius));
    // Equal bounds are allowed and give a single energy. energy_lo needs no isfinite test of its
    // own: it is positive and no larger than energy_hi, which is finite.
    if (!(energy_lo > 0.0) || !(energy_hi >= energy_lo) || !std::isfinite(energy_hi))
        bad("arguments 'energy_lo' and 'energy_hi' must satisfy 0 < energy_lo <= energy_hi < inf, got " +
            std::to_string(energy_lo) + " and " + std::to_string(energy_hi));
    if (!(cutoff > 0.0) || !std::isfinite(cutoff))
        bad("argument 'cutoff' must be finite and > 0 keV, got " + std::to_string(cutoff));
    if (!(radiation_length >= 0.0) || !std::isfinite(radiation_length))
        bad("argument 'radiation_length' must be finite and >= 0 cm (0: straight electron tracks), got " +
            std::to_string(radiation_length));
    if (photons < 0) bad("argument 'photons' must not be negative, got " + std::to_string(photons));

    // Every check of the arguments themselves has run: the copies, then their contents.
    const LargeVector<double> att = copy_contents<double>(a);
    const LargeVector<double> probability = copy_contents<double>(kp);
    const LargeVector<double> lines = copy_contents<double>(kl);
    const LargeVector<double> etab = copy_contents<double>(el);
    const LargeVector<double> cyl = copy_contents<double>(cy);
    // 'cylinders' is left out of these table checks because z0, z1 and the vacuum material -1 may
    // be negative; its rows are checked one by one below.
    check_table("attenuation", att);
    check_table("k_probability", probability);
    check_table("k_lines", lines);
    check_table("electron", etab);
    const int volumes = static_cast<int>(cy.shape[0]);
    std::vector<Cylinder> shapes(static_cast<std::size_t>(volumes));
    for (int v = 0; v < volumes; ++v) {
        const double* row = cyl.data() + 4 * v;
        const double material = row[3];
        if (!(row[0] > 0.0) || !std::isfinite(row[0]) || !std::isfinite(row[1]) || !std::isfinite(row[2]) ||
            !(row[1] <= row[2]))
            bad("argument 'cylinders' row " + std::to_string(v) +
                " must hold a finite radius > 0 and finite z0 <= z1, got radius " + std::to_string(row[0]) +
                ", z0 " + std::to_string(row[1]) + ", z1 " + std::to_string(row[2]));
        // Only whole numbers get through, so the cast to int below is exact: -0.5 differs from its
        // floor of -1, NaN fails the first comparison, and infinity fails the upper bound. With 2
        // materials a row may hold -1, 0 or 1, but row 0 may not be vacuum.
        if (!(material >= -1.0) || material != std::floor(material) || material >= static_cast<double>(materials) ||
            (v == 0 && material < 0.0))
            bad("argument 'cylinders' row " + std::to_string(v) + " must name a material 0 ... " +
                std::to_string(materials - 1) + " (or -1, vacuum, for a row after the first), got " +
                std::to_string(material));
        shapes[static_cast<std::size_t>(v)] = {row[0], row[1], row[2], static_cast<int>(material)};
    }
    // Every material needs a positive sum at every grid energy, even one that no cylinder names.
    // Rayleigh is left out of the sum, so a material that only scatters that way is refused.
    // check_table has already ruled out negative entries, so terms cannot cancel.
    for (std::ptrdiff_t mat = 0; mat < materials; ++mat)
        for (std::ptrdiff_t g = 0; g < grid; ++g) {
            // Points at the photoelectric entry; each further step of grid moves one row down the
            // same column. With 100 grid energies, material 1 at energy 5 starts at element 405,
            // with Compton at 505 and pair at 605.
            const double* col = att.data() + 4 * mat * grid + g;
            if (!(col[0] + col[grid] + col[2 * grid] > 0.0))
                bad("argument 'attenuation': material " + std::to_string(mat) +
                    " has no interaction (photoelectric + Compton + pair = 0) at grid energy " + std::to_string(g));
        }

    // These entries hold pointers into att, probability and etab rather than copies, so those
    // three must stay alive and must not be resized until transport_photons has returned.
    std::vector<TransportMaterial> tables(static_cast<std::size_t>(materials));
    for (std::ptrdiff_t mat = 0; mat < materials; ++mat) {
        TransportMaterial& t = tables[static_cast<std::size_t>(mat)];
        const double* base = att.data() + 4 * mat * grid;
        t.photo = base;
        t.compton = base + grid;
        t.pair = base + 2 * grid;
        t.rayleigh = base + 3 * grid;
        t.shells = max_k_shells;
        for (int k = 0; k < max_k_shells; ++k) {
            // The row of shell k in both K tables. k_probability has grid columns, so its row is
            // passed as a pointer; k_lines has 4, so row 1 is elements 4 ... 7: edge, K-alpha,
            // K-beta and K-beta share.
            const std::ptrdiff_t row = mat * max_k_shells + k;
            t.k_probability[k] = probability.data() + row * grid;
            t.k_edge[k] = lines[static_cast<std::size_t>(4 * row)];
            t.k_alpha[k] = lines[static_cast<std::size_t>(4 * row + 1)];
            t.k_beta[k] = lines[static_cast<std::size_t>(4 * row + 2)];
            t.k_beta_share[k] = lines[static_cast<std::size_t>(4 * row + 3)];
        }
        // 'electron' has no row per material: each material is given the same range row and, grid
        // elements later, the same yield row.
        t.range = etab.data();
        t.yield = etab.data() + grid;
    }
    // The setup also borrows, from tables and shapes, and is therefore valid only within this
    // function.
    TransportSetup setup;
    setup.e0 = grid_start;
    setup.step = grid_step;
    setup.grid = grid;
    setup.materials = tables.data();
    setup.cylinders = shapes.data();
    setup.volumes = volumes;
    setup.source_z = source_z;
    setup.beam_radius = beam_radius;
    setup.energy_lo = energy_lo;
    setup.energy_hi = energy_hi;
    setup.cutoff_kev = cutoff;
    setup.electrons = electrons;
    setup.rayleigh = rayleigh;
    setup.radiation_length = radiation_length;
    setup.seed = seed;
    setup.stream = stream;

    // The array is created and its data pointer taken while the lock is still held; the kernel
    // then writes straight into the result, with no copy afterwards.
    auto [out, held] = new_array(Dtype::float64, {static_cast<std::ptrdiff_t>(photons)});
    double* const deposited = reinterpret_cast<double*>(held.data());
    // interrupt keeps the address of poll, so poll is declared first and outlives it;
    // raise_stopped reads poll again after the run.
    PythonPoll poll;
    Interrupt interrupt(&PythonPoll::poll, &poll);
    const int used = resolve_threads(threads);
    bool finished = true;
    {
        // The scope ends before raise_stopped and the return, which need the lock back; nothing
        // inside it may touch a Python object.
        nb::gil_scoped_release unlocked;
        // With 0 photons the kernel is not entered, finished stays true and an empty array is
        // returned.
        if (photons > 0) finished = transport_photons(setup, first, photons, deposited, used, interrupt);
    }
    // A stopped run raises, so a partly filled array never reaches the caller.
    if (!finished) raise_stopped(name, poll);
    // A structured binding is not moved implicitly on return, hence the explicit std::move.
    return std::move(out);
}

}  // namespace

// Runs transport_body inside guarded under the same name that the messages use. The lambda
// captures by reference, so it may not outlive this call.
nb::object transport_function(nb::handle attenuation, nb::handle k_probability, nb::handle k_lines,
                              nb::handle electron, nb::handle cylinders, double grid_start, double grid_step,
                              double source_z, double beam_radius, double energy_lo, double energy_hi, double cutoff,
                              bool electrons, bool rayleigh, double radiation_length, std::uint64_t seed,
                              std::uint64_t stream, std::uint64_t first, std::int64_t photons, int threads) {
    return guarded(name, [&] {
        return transport_body(attenuation, k_probability, k_lines, electron, cylinders, grid_start, grid_step,
                              source_z, beam_radius, energy_lo, energy_hi, cutoff, electrons, rayleigh,
                              radiation_length, seed, stream, first, photons, threads);
    });
}

}  // namespace tessik::engine
