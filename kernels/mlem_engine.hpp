// ML-EM for many spectra over one response, on several threads, with
// stopping rules between passes: the numerics of tessik._engine.
//
// Every pass of every spectrum is ML_EM_cy's pass, operation for operation:
//   e = R^T x                   e[i] = e[i] + (values[k] * x[j]), (j, k) ascending, from 0
//   r = y / (e + 1e-12)
//   c = R r                     c[j] = c[j] + (r[indices[k]] * values[k]), k ascending, from 0
//   x = (c / fmax(s, 1e-12)) * x
//   then, when lambda != 0, x[j] += lambda * ((x[j-1] - (x[j] + x[j])) + x[j+1]), j = 1 ... n-2
// so each spectrum's estimate is that of ML_EM_cy bit for bit.  Work is
// spread without touching any sum's order, on one of five paths, each in a
// header of its own:
//   path_lanes.hpp     blocks of 16 spectra stored interleaved, each stored
//                      entry read once for the block (lane_pack.hpp,
//                      lane_kernels.hpp); blocks go to the threads in turn;
//   path_few.hpp       each spectrum alone through the fused passes of
//                      ml_em_fused.hpp, one per thread at a time;
//   path_split.hpp     one spectrum over every thread: rows for the
//                      back-projection and update, the channel-major copy
//                      for the forward projection;
//   path_one_read.hpp  the same with the response read once a pass;
//   path_wave.hpp      the same for rows of wide bands: blocks of rows that
//                      add into the channels in turn, a wavefront.
// mlem_dispatch.hpp holds the cost model that chooses among them and the
// driver; fold.hpp the forward projection of many estimates.
#pragma once

#include "fold.hpp"
#include "mlem_dispatch.hpp"
