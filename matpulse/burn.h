// The burn of --report-every: what each worker records per interval while it runs, the lines the
// main thread prints as the intervals complete, and the checksum that compares each result with
// the first one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "params.h"

// One interval of one worker's burn.
struct BurnInterval {
  double busy_s = 0;  // time its products took, from issue to completion
  int products = 0;
  int mismatches = 0;  // results that differed from the first one
};

// What a worker measured beyond the timed loop's total, per list entry.
struct WorkerRecord {
  std::vector<double> product_ms;           // each timed product, with --per-gpu
  std::vector<BurnInterval> burn;           // guarded by the burn lock while the workers run
  std::optional<uint64_t> burn_checksum;    // of the burn's first result, the reference
  std::optional<bool> burn_reference_verified;  // with --v: the reference equals the verified result
  std::optional<std::string> failure;       // a platform call that failed after the measurement
};

extern WorkerRecord worker_records[kMaxDevices];

// A 64-bit checksum of a result's bytes: equal results give equal sums, and a changed element
// changes the sum.
uint64_t result_checksum(const void* data, size_t bytes);

// Called by the worker of `slot` after each burn product, which ended in `interval` (0-based).
void burn_record_product(int slot, int interval, double busy_s, bool mismatch);
// Called when the worker of `slot` ends, however it ends: its burn is complete.
void burn_worker_done(int slot);
// Resets the progress of the first `workers` slots before they start.
void burn_reset(int workers);

// Tera-operations per second of an interval, or nothing when no product ended in it.
std::optional<double> interval_tflops(const BurnInterval& interval);

// Prints, on standard output, the line of every interval that all workers have completed since
// the last call ("Burn interval 2 (1.0-2.0 s): GPU 0 1.000 TFLOPs, GPU 1 0.770 TFLOPs"). With
// `final`, the remaining intervals too.
void burn_print_completed(bool final);
