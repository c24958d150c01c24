// Modelled GEMM time of the emulated GPUs. The emulated products run on shared host cores, so
// their measured times vary with whatever else the host does; a benchmark that compares GPUs
// with each other needs GPUs that are equal to measure equal. While the model is on, each GEMM
// occupies its GPU for a time given by its size, the modelled speed and the GPU's slow factor,
// and a synchronisation waits until the GPU is free again.
//
// Environment variables (read once, with the other platform variables):
//   QUELVAN_SIM_GEMM_TFLOPS  modelled speed of every emulated GPU in tera-operations per second:
//                            a product of M x N x K takes 2*M*N*K / (speed * 1e12) seconds.
//                            Setting it turns the model on; default 0.001 when only
//                            QUELVAN_SIM_SLOW is set. Choose sizes whose modelled time exceeds
//                            the real computation on the host, or the host's time shows through.
//   QUELVAN_SIM_SLOW         slower GPUs, a comma list of gpu:factor[@second]: from `second`
//                            seconds after the program's start (default 0) products on GPU
//                            `gpu` take `factor` times as long ("1:1.3", "1:2@10"). Turns the
//                            model on.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "sim_config.h"

struct SimSlowdown {
    int gpu = 0;
    double factor = 1;
    double from_seconds = 0;
};

struct SimTiming {
    bool model = false;
    double tflops = 0.001;
    std::vector<SimSlowdown> slow;
};

// Reads the two variables (null when unset) for a machine of gpu_count GPUs. False, with error
// filled, for a bad value.
bool read_sim_timing(const char* slow, const char* tflops, int gpu_count, SimTiming& timing,
                     SimEnvError& error);

// The slow factor of `gpu` at `seconds` after the program's start.
double sim_slow_factor(const SimTiming& timing, int gpu, double seconds);

// Occupies `device` for the modelled time of a product of `operations` issued at `issued` (before
// the host computed it, so the host's time does not count); nothing when the model is off.
void sim_occupy_device(int device, double operations, std::chrono::steady_clock::time_point issued);
// Waits until the modelled work queued on `device` is done.
void sim_wait_device(int device);
