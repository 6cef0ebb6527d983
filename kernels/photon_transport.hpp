// Photon transport with coupled electrons through a crystal in its housing:
// the energy each emitted photon deposits in the crystal.
//
// Geometry: coaxial solid cylinders along z (radius, z0 <= z <= z1, a
// material), the first in their order that holds a point owning it; volume 0
// is the crystal, the only one scored.  A housing is written as cylinders
// around the crystal that come after it (a reflector, then the can that
// holds both), a light guide as a slab behind it, a backscatter slab as one
// more cylinder anywhere.  Outside every cylinder is vacuum, and so is a
// cylinder of material -1 (the vacuum of a cryostat between crystal and end cap).
//
// Photons: photoabsorption (with K fluorescence: the K X-ray of the element,
// isotropic, with the probability the caller tabulates), Compton scattering
// by Klein-Nishina on free electrons at rest, pair production (the two
// 511 keV photons back to back, isotropic, from the interaction point) and,
// when asked, Rayleigh scattering with the Thomson angular distribution (no
// form factor, so its angles are too wide).  A photon is followed until it
// leaves every cylinder or falls below cutoff_kev, where it is absorbed.
//
// Electrons (photo-, Compton and pair electrons and positrons made in the
// crystal): with `electrons` off they deposit where they are made.  With it
// on, each starts from where it is made in the direction of its momentum
// (photoelectrons and pair particles along the photon) and is followed by
// condensed history over its CSDA range R(T) (electron_deposit: steps of a
// fifth of its energy, each deflected by Highland's multiple-scattering
// width; straight, over the whole range, when radiation_length is 0): it
// deposits its energy along the way and carries off, when a step leaves the
// crystal, the energy whose range is what is left.  Before that it radiates bremsstrahlung: the
// thick-target yield Y(T) tabulated by the caller fixes the mean energy
// radiated, Y T, as photons of Kramers' spectrum dN/dk ~ (T - k) / k on
// [cutoff_kev, T], their number Poisson, emitted isotropically from where the
// electron starts and followed as photons; the electron's collision loss is
// what they leave of T.  Electrons made outside the crystal deposit nothing
// in it.  Annihilation photons start where the pair was made.
//
// Cross sections: per material on one grid of energies e0 * exp(g * step),
// g = 0 ... grid - 1, linear attenuation coefficients (1/cm) interpolated
// linearly in ln E; likewise the electron tables (range in cm, yield) at the
// same energies as kinetic energies.
//
// Determinism: photon i draws only from CounterRandom(seed, stream, first + i)
// and writes only deposited[i]; threads take blocks of photons from a shared
// counter.  The result is the same bits for any number of threads.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>

#include "kernels/counter_random.hpp"
#include "kernels/interrupt.hpp"
#include "kernels/run_on_threads.hpp"

namespace tessik {

inline constexpr double electron_mass_kev = 510.99895;  // CODATA 2018
inline constexpr int max_k_shells = 4;

// One material's tables, each [grid] on the common energy grid.
struct TransportMaterial {
    const double* photo = nullptr;
    const double* compton = nullptr;
    const double* pair = nullptr;
    const double* rayleigh = nullptr;
    // K shells of its elements: the probability that a photoabsorption at
    // that energy emits this shell's X-ray ([grid] each), the edge below
    // which it cannot, the K-alpha and K-beta energies and the K-beta share.
    int shells = 0;
    const double* k_probability[max_k_shells] = {};
    double k_edge[max_k_shells] = {};
    double k_alpha[max_k_shells] = {};
    double k_beta[max_k_shells] = {};
    double k_beta_share[max_k_shells] = {};
    // Electrons (used for the crystal only): CSDA range (cm) and radiative yield.
    const double* range = nullptr;
    const double* yield = nullptr;
};

struct Cylinder {
    double radius, z0, z1;
    int material;  // -1: vacuum
};

struct TransportSetup {
    // grid energies e0 * exp(g * step), g = 0 ... grid - 1 (keV)
    double e0 = 1.0, step = 0.0;
    std::ptrdiff_t grid = 0;
    const TransportMaterial* materials = nullptr;
    const Cylinder* cylinders = nullptr;  // [volumes]; cylinder 0 is the crystal
    int volumes = 0;
    // Source: a point on the axis at z = source_z (isotropic), or with
    // beam_radius > 0 a beam along +z uniform over r <= beam_radius, from source_z.
    double source_z = -10.0;
    double beam_radius = 0.0;
    // Incident energy uniform on [energy_lo, energy_hi] (a line when equal).
    double energy_lo = 662.0, energy_hi = 662.0;
    double cutoff_kev = 1.0;
    bool electrons = true;
    bool rayleigh = false;
    // The crystal's radiation length (cm), for the electrons' multiple
    // scattering; 0 for straight tracks.
    double radiation_length = 0.0;
    std::uint64_t seed = 0, stream = 0;
};

namespace transport_detail {

struct Vec {
    double x, y, z;
};

struct Photon {
    Vec pos, dir;
    double energy;
};

inline constexpr double nudge = 1e-9;  // cm past a boundary, so that the next volume is found
inline constexpr double infinity = std::numeric_limits<double>::infinity();

inline bool inside(const Cylinder& c, const Vec& p) noexcept {
    return p.z >= c.z0 && p.z <= c.z1 && p.x * p.x + p.y * p.y <= c.radius * c.radius;
}

inline int locate(const TransportSetup& s, const Vec& p) noexcept {
    for (int v = 0; v < s.volumes; ++v)
        if (inside(s.cylinders[v], p)) return v;
    return -1;
}

// The nearest crossing (t > 0) of the ray with the surface of c, or infinity.
inline double crossing(const Cylinder& c, const Vec& p, const Vec& d) noexcept {
    double best = infinity;
    const double a = d.x * d.x + d.y * d.y;
    const double r2 = c.radius * c.radius;
    if (a > 0.0) {
        const double b = p.x * d.x + p.y * d.y;
        const double q = p.x * p.x + p.y * p.y - r2;
        const double disc = b * b - a * q;
        if (disc > 0.0) {
            const double root = std::sqrt(disc);
            for (const double t : {(-b - root) / a, (-b + root) / a}) {
                if (t <= 0.0 || t >= best) continue;
                const double z = p.z + t * d.z;
                if (z >= c.z0 && z <= c.z1) best = t;
            }
        }
    }
    if (d.z != 0.0) {
        for (const double plane : {c.z0, c.z1}) {
            const double t = (plane - p.z) / d.z;
            if (t <= 0.0 || t >= best) continue;
            const double x = p.x + t * d.x, y = p.y + t * d.y;
            if (x * x + y * y <= r2) best = t;
        }
    }
    return best;
}

inline double next_boundary(const TransportSetup& s, const Vec& p, const Vec& d) noexcept {
    double best = infinity;
    for (int v = 0; v < s.volumes; ++v) best = std::min(best, crossing(s.cylinders[v], p, d));
    return best;
}

// Distance from p (inside c) along d to where the ray leaves c.
inline double exit_distance(const Cylinder& c, const Vec& p, const Vec& d) noexcept {
    double t = infinity;
    const double a = d.x * d.x + d.y * d.y;
    if (a > 0.0) {
        const double b = p.x * d.x + p.y * d.y;
        const double q = p.x * p.x + p.y * p.y - c.radius * c.radius;
        t = (-b + std::sqrt(std::max(b * b - a * q, 0.0))) / a;
    }
    if (d.z > 0.0) t = std::min(t, (c.z1 - p.z) / d.z);
    if (d.z < 0.0) t = std::min(t, (c.z0 - p.z) / d.z);
    return std::max(t, 0.0);
}

// Table lookup: the grid position of energy e, clamped to the grid.
struct GridPoint {
    std::ptrdiff_t g;
    double w;
};

inline GridPoint grid_point(const TransportSetup& s, double e) noexcept {
    const double t = std::log(e / s.e0) / s.step;
    if (!(t > 0.0)) return {0, 0.0};
    const auto last = static_cast<double>(s.grid - 1);
    if (t >= last) return {s.grid - 2, 1.0};
    const auto g = static_cast<std::ptrdiff_t>(t);
    return {g, t - static_cast<double>(g)};
}

inline double at(const double* table, GridPoint p) noexcept {
    return table[p.g] + p.w * (table[p.g + 1] - table[p.g]);
}

inline Vec isotropic(CounterRandom& r) noexcept {
    const double w = 2.0 * r.uniform() - 1.0;
    const double phi = 2.0 * std::numbers::pi * r.uniform();
    const double s = std::sqrt(std::max(1.0 - w * w, 0.0));
    return {s * std::cos(phi), s * std::sin(phi), w};
}

// d turned by the polar angle acos(cos) and azimuth phi.
inline Vec rotate(const Vec& d, double cos, double phi) noexcept {
    const double sin = std::sqrt(std::max(1.0 - cos * cos, 0.0));
    const double cp = std::cos(phi), sp = std::sin(phi);
    Vec out;
    if (std::abs(d.z) > 0.99999) {
        out = {sin * cp, sin * sp, (d.z > 0.0 ? 1.0 : -1.0) * cos};
    } else {
        const double t = std::sqrt(1.0 - d.z * d.z);
        out = {d.x * cos + sin * (d.x * d.z * cp - d.y * sp) / t, d.y * cos + sin * (d.y * d.z * cp + d.x * sp) / t,
               d.z * cos - sin * cp * t};
    }
    const double norm = std::sqrt(out.x * out.x + out.y * out.y + out.z * out.z);
    return {out.x / norm, out.y / norm, out.z / norm};
}

// Poisson of small mean by inversion.
inline int poisson(CounterRandom& r, double mean) noexcept {
    const double u = r.uniform();
    double p = std::exp(-mean), cumulative = p;
    int k = 0;
    while (u > cumulative && k < 64) {
        ++k;
        p *= mean / k;
        cumulative += p;
    }
    return k;
}

// Kinetic energy whose CSDA range is `range` (binary search on the table).
inline double energy_of_range(const TransportSetup& s, const double* ranges, double range) noexcept {
    if (range <= ranges[0]) return s.e0 * range / std::max(ranges[0], 1e-300);
    std::ptrdiff_t lo = 0, hi = s.grid - 1;
    if (range >= ranges[hi]) return s.e0 * std::exp(static_cast<double>(hi) * s.step);
    while (hi - lo > 1) {
        const std::ptrdiff_t mid = (lo + hi) / 2;
        (ranges[mid] <= range ? lo : hi) = mid;
    }
    const double w = (range - ranges[lo]) / (ranges[hi] - ranges[lo]);
    return s.e0 * std::exp((static_cast<double>(lo) + w) * s.step);
}

template <std::size_t N>
struct PhotonStack {
    std::array<Photon, N> items;
    std::size_t size = 0;
    bool push(const Photon& p) noexcept {
        if (size == N) return false;
        items[size++] = p;
        return true;
    }
};

using Stack = PhotonStack<96>;

// Mean photon energy of Kramers' number spectrum (T - k) / k on [kmin, T].
inline double kramers_mean(double t, double kmin) noexcept {
    const double span = t - kmin;
    return 0.5 * span * span / (t * std::log(t / kmin) - span);
}

// Highland's width (radians) of the projected multiple-scattering angle of
// an electron of kinetic energy t keV over x cm of a material of radiation
// length x0 cm (the Particle Data Group's form of V. L. Highland, Nucl.
// Instrum. Methods 129 (1975) 497, with G. R. Lynch and O. I. Dahl's
// coefficients, Nucl. Instrum. Methods B 58 (1991) 6).
inline double highland_width(double t, double x, double x0) noexcept {
    const double tm = t * 1e-3, mass = electron_mass_kev * 1e-3;
    const double pc2 = tm * (tm + 2.0 * mass);
    const double beta2 = pc2 / ((tm + mass) * (tm + mass));
    const double ratio = x / x0;
    return 13.6 / (pc2 / (tm + mass)) * std::sqrt(ratio) * std::max(0.0, 1.0 + 0.038 * std::log(ratio / beta2));
}

// The energy an electron of kinetic energy t, made at p going along d in the
// crystal, deposits there; its bremsstrahlung photons go onto the stack.
//
// Condensed history: steps that each take a fifth of the electron's energy
// (their length from the range table), a deflection after each by Highland's
// width (the polar angle Rayleigh-distributed, capped at pi), until the
// electron stops or its step crosses the crystal's surface, where it leaves
// with the energy whose range is what the step had left.  An electron whose
// range is shorter than its distance to the surface stops where it is.
inline double electron_deposit(const TransportSetup& s, CounterRandom& r, const Vec& p, const Vec& d, double t,
                               Stack& stack) {
    if (!s.electrons || t <= 0.0) return t;
    const TransportMaterial& m = s.materials[s.cylinders[0].material];
    const Cylinder& c = s.cylinders[0];
    double collision = t;
    const double kmin = s.cutoff_kev;
    if (m.yield != nullptr && t > 2.0 * kmin) {
        const double radiated = at(m.yield, grid_point(s, t)) * t;
        const int photons = poisson(r, radiated / kramers_mean(t, kmin));
        for (int i = 0; i < photons; ++i) {
            double k;
            do {
                k = kmin * std::exp(r.uniform() * std::log(t / kmin));
            } while (r.uniform() * (t - kmin) > t - k);
            if (k > collision) continue;
            if (!stack.push({p, isotropic(r), k})) continue;  // a full stack keeps the energy in the track
            collision -= k;
        }
    }
    constexpr double step_share = 0.2;
    Vec pos = p, dir = d;
    double energy = t;
    for (int step = 0; step < 400; ++step) {
        const double range = at(m.range, grid_point(s, energy));
        const double rho = std::sqrt(pos.x * pos.x + pos.y * pos.y);
        const double to_surface = std::min({c.radius - rho, pos.z - c.z0, c.z1 - pos.z});
        if (range <= to_surface || energy <= kmin) return collision;
        const double after = energy * (1.0 - step_share);
        const double length = range - at(m.range, grid_point(s, after));
        const double out = exit_distance(c, pos, dir);
        if (out < length) {
            const double left = energy_of_range(s, m.range, range - out);
            return collision * std::max(0.0, 1.0 - left / t);
        }
        pos = {pos.x + length * dir.x, pos.y + length * dir.y, pos.z + length * dir.z};
        if (s.radiation_length > 0.0) {
            const double width = highland_width(energy, length, s.radiation_length);
            const double angle = std::min(width * std::sqrt(-2.0 * std::log(r.uniform())), std::numbers::pi);
            dir = rotate(dir, std::cos(angle), 2.0 * std::numbers::pi * r.uniform());
        }
        energy = after;
    }
    return collision;
}

// Klein-Nishina: the cosine of the scattering angle, by rejection (the
// density in cos is at most 2 in these units).
inline double klein_nishina_cos(CounterRandom& r, double e) noexcept {
    const double kappa = e / electron_mass_kev;
    for (;;) {
        const double c = 2.0 * r.uniform() - 1.0;
        const double ratio = 1.0 / (1.0 + kappa * (1.0 - c));
        const double density = ratio * ratio * (ratio + 1.0 / ratio - (1.0 - c * c));
        if (2.0 * r.uniform() < density) return c;
    }
}

inline double thomson_cos(CounterRandom& r) noexcept {
    for (;;) {
        const double c = 2.0 * r.uniform() - 1.0;
        if (2.0 * r.uniform() < 1.0 + c * c) return c;
    }
}

// The energy photon i deposits in the crystal.
inline double one_photon(const TransportSetup& s, std::uint64_t index) {
    CounterRandom r(s.seed, s.stream, index);
    Stack stack;
    double energy = s.energy_lo;
    if (s.energy_hi > s.energy_lo) energy += (s.energy_hi - s.energy_lo) * r.uniform();
    Photon first;
    if (s.beam_radius > 0.0) {
        const double rho = s.beam_radius * std::sqrt(r.uniform());
        const double phi = 2.0 * std::numbers::pi * r.uniform();
        first = {{rho * std::cos(phi), rho * std::sin(phi), s.source_z}, {0.0, 0.0, 1.0}, energy};
    } else {
        first = {{0.0, 0.0, s.source_z}, isotropic(r), energy};
    }
    stack.push(first);
    double deposited = 0.0;
    while (stack.size > 0) {
        Photon ph = stack.items[--stack.size];
        int volume = locate(s, ph.pos);
        for (;;) {
            if (volume < 0 || s.cylinders[volume].material < 0) {
                const double t = next_boundary(s, ph.pos, ph.dir);
                if (t == infinity) break;  // gone
                ph.pos = {ph.pos.x + (t + nudge) * ph.dir.x, ph.pos.y + (t + nudge) * ph.dir.y,
                          ph.pos.z + (t + nudge) * ph.dir.z};
                volume = locate(s, ph.pos);
                continue;
            }
            const TransportMaterial& m = s.materials[s.cylinders[volume].material];
            const GridPoint gp = grid_point(s, ph.energy);
            const double photo = at(m.photo, gp), compton = at(m.compton, gp);
            const double pair = ph.energy > 2.0 * electron_mass_kev ? std::max(at(m.pair, gp), 0.0) : 0.0;
            const double coherent = s.rayleigh ? at(m.rayleigh, gp) : 0.0;
            const double total = photo + compton + pair + coherent;
            const double path = -std::log(r.uniform()) / total;
            const double boundary = next_boundary(s, ph.pos, ph.dir);
            if (path >= boundary) {
                const double t = boundary + nudge;
                ph.pos = {ph.pos.x + t * ph.dir.x, ph.pos.y + t * ph.dir.y, ph.pos.z + t * ph.dir.z};
                volume = locate(s, ph.pos);
                continue;
            }
            ph.pos = {ph.pos.x + path * ph.dir.x, ph.pos.y + path * ph.dir.y, ph.pos.z + path * ph.dir.z};
            const bool scored = volume == 0;
            const double pick = r.uniform() * total;
            if (pick < photo) {
                double xray = 0.0;
                double u = r.uniform(), below = 0.0;
                for (int k = 0; k < m.shells; ++k) {
                    const double p = at(m.k_probability[k], gp);
                    if (u >= below && u < below + p && ph.energy > m.k_edge[k]) {
                        xray = r.uniform() < m.k_beta_share[k] ? m.k_beta[k] : m.k_alpha[k];
                        break;
                    }
                    below += p;
                }
                if (scored) deposited += electron_deposit(s, r, ph.pos, ph.dir, ph.energy - xray, stack);
                if (xray <= 0.0) break;
                ph.energy = xray;
                ph.dir = isotropic(r);
            } else if (pick < photo + compton) {
                const double c = klein_nishina_cos(r, ph.energy);
                const double after = ph.energy / (1.0 + (ph.energy / electron_mass_kev) * (1.0 - c));
                const Vec d = rotate(ph.dir, c, 2.0 * std::numbers::pi * r.uniform());
                if (scored) {
                    // The electron takes the momentum the photon gave up.
                    Vec pe{ph.energy * ph.dir.x - after * d.x, ph.energy * ph.dir.y - after * d.y,
                           ph.energy * ph.dir.z - after * d.z};
                    const double norm = std::sqrt(pe.x * pe.x + pe.y * pe.y + pe.z * pe.z);
                    pe = norm > 0.0 ? Vec{pe.x / norm, pe.y / norm, pe.z / norm} : ph.dir;
                    deposited += electron_deposit(s, r, ph.pos, pe, ph.energy - after, stack);
                }
                ph.energy = after;
                ph.dir = d;
            } else if (pick < photo + compton + pair) {
                const double kinetic = ph.energy - 2.0 * electron_mass_kev;
                const double share = r.uniform();
                if (scored) {
                    deposited += electron_deposit(s, r, ph.pos, ph.dir, share * kinetic, stack);
                    deposited += electron_deposit(s, r, ph.pos, ph.dir, (1.0 - share) * kinetic, stack);
                }
                const Vec d = isotropic(r);
                ph.energy = electron_mass_kev;
                ph.dir = d;
                // The twin goes the other way; a full stack absorbs it where it is made.
                if (!stack.push({ph.pos, {-d.x, -d.y, -d.z}, electron_mass_kev}) && scored)
                    deposited += electron_mass_kev;
            } else {
                ph.dir = rotate(ph.dir, thomson_cos(r), 2.0 * std::numbers::pi * r.uniform());
            }
            if (ph.energy < s.cutoff_kev) {
                if (scored) deposited += ph.energy;
                break;
            }
        }
    }
    return deposited;
}

}  // namespace transport_detail

// Deposited energy in the crystal of photons first ... first + n - 1.
//
//   setup       the geometry, materials, source and options (tables [grid]
//               each, cylinders [volumes], volume 0 the crystal)
//   first, n    the photons' indices in their stream
//   deposited   [n] out: keV deposited by each photon (0 for most that miss)
//   threads     >= 1
// Preconditions: grid >= 2, step > 0, every table of every material used is
// given (the electron tables of the crystal's material when electrons is on),
// cross sections >= 0 with a positive total at every grid energy, shells <=
// max_k_shells, the crystal's cylinder first.  Cost: O(n x interactions x
// volumes).  Returns false when the interrupt stopped it (deposited is then
// unspecified).
inline bool transport_photons(const TransportSetup& setup, std::uint64_t first, std::ptrdiff_t n, double* deposited,
                              int threads, Interrupt& interrupt) {
    constexpr std::ptrdiff_t block = 2048;
    const std::ptrdiff_t blocks = (n + block - 1) / block;
    const int used = static_cast<int>(std::max<std::ptrdiff_t>(1, std::min<std::ptrdiff_t>(threads, blocks)));
    std::atomic<std::ptrdiff_t> next{0};
    PollingTeam team(used);
    run_on_threads(used, [&](int th) noexcept {
        for (;;) {
            if (th == 0 ? interrupt.poll_on_caller() : interrupt.stopped()) break;
            const std::ptrdiff_t b = next.fetch_add(1, std::memory_order_relaxed);
            if (b >= blocks) break;
            const std::ptrdiff_t lo = b * block, hi = std::min(n, lo + block);
            bool stop = false;
            for (std::ptrdiff_t i = lo; i < hi && !stop; ++i) {
                deposited[i] = transport_detail::one_photon(setup, first + static_cast<std::uint64_t>(i));
                // A photon may take long in a geometry of many volumes: a stop is heard
                // every 64 photons, not only between blocks.
                if ((i & 63) == 63) stop = th == 0 ? interrupt.poll_on_caller() : interrupt.stopped();
            }
            if (stop) break;
            interrupt.add_done(hi - lo);
        }
        team.finished(th, interrupt);
    });
    return !interrupt.stopped();
}

}  // namespace tessik
