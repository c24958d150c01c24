// One GPU worker: uploads the host matrices, runs the power phase, the warm-up and the timed
// loop on one device, and optionally verifies the result.
//
// INT8 is always given to cuBLASLt in the "TN" form (A transposed, B not), the only form NVIDIA's
// integer tensor-core kernels take on column-major data: the worker's private host copies are
// transposed as needed before the upload, while the product, the banner and the verification stay
// those of the requested flags.
#pragma once

#include <optional>

#include <cuda_runtime.h>

// Stores the timed loop's milliseconds through `elapsed` and returns true when every product
// succeeded; otherwise leaves it untouched and returns false. Every failure prints one line and
// ends this worker only; a failed call after the measurement is kept in the slot's record.
// `verified`, when given, receives the verdict of --v. `slot` is the worker's list entry: its
// WorkerRecord receives the per-product times and the burn.
bool test_gemm_worker(int device, double* elapsed, std::optional<bool>* verified = nullptr, int slot = 0);
// 0 when the product fits the GPU library; otherwise prints why not and returns 1. Runs before
// anything is allocated.
int check_product_fits();
// Occupies most of the remaining device memory, or leaves *extra null; the status of the free
// memory query.
cudaError_t get_high_memory_usage(void** extra);
