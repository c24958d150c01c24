// Result storage of a run and the final report. Workers write only their own slot; the main
// thread reads the slots after joining every worker.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "params.h"
#include "report.h"

extern double elapse_time[kMaxDevices];  // milliseconds of the timed loop, per list entry
extern bool elapse_measured[kMaxDevices];  // the worker's products all succeeded

struct ResultSummary {
  double avg_ms = 0;      // mean over the measured workers; a failed worker has no figure
  double throughput = 0;  // aggregate tera-operations per second of all workers
};

ResultSummary summarize_results();
void print_results();

extern std::optional<bool> verify_outcome[kMaxDevices];  // with --v: PASS or FAIL, per list entry

// One worker's burn: its throughput per interval and the results that differed from the first.
struct BurnSummary {
  std::vector<std::optional<double>> tflops;  // per interval; nothing when no product ended in it
  std::vector<int> mismatches;                // per interval
  std::optional<double> first, worst;         // tera-operations per second
  std::optional<double> drop_pct;             // from the first interval to the worst
  int products = 0, wrong = 0;
  std::optional<bool> reference_verified;  // with --v: the first result equals the verified one
};

// One requested device of the run, judged against the thresholds of the command line.
struct DeviceResult {
  int index = 0;
  std::optional<int> gpu;   // position in bus ID order among the GPUs the program sees
  std::string pci_bus_id;   // "0000:3b:00.0", empty when the platform does not say
  std::optional<double> avg_ms, tflops;  // the timed loop's time and throughput
  // One product, over the products timed one by one (--per-gpu).
  std::optional<double> product_avg_ms, product_min_ms, product_max_ms;
  std::optional<bool> verified;
  std::optional<double> below_pct;       // --max-spread: percent below the reference throughput
  std::optional<std::string> verdict;    // "ok", "slow" or "faulty" with --max-spread or a burn
  std::optional<BurnSummary> burn;
  std::optional<std::string> error;
  report::Status status = report::Status::Unknown;
};

struct RunResult {
  std::vector<DeviceResult> devices;
  std::optional<double> avg_ms, tflops;  // the text report's figures
  std::optional<std::string> error;      // the run stopped before any worker started
  std::optional<double> max_spread;      // --max-spread
  bool spread_median = false;            // the reference is the median, not the best
  std::optional<double> reference_tflops;
  std::optional<double> burn_interval_s;  // --report-every
  bool sizes_known = false;               // M, N and K are final (they label the metrics)
  report::Status status = report::Status::Unknown;
};

// --min-tflops; unset: no threshold.
RunResult collect_results(std::optional<double> min_tflops);
// The verdict of each GPU against its siblings: slower than the best (or the median) by more
// than max_spread percent is a finding. Sets the verdicts and the statuses.
void judge_spread(RunResult& run, std::optional<double> max_spread, bool median);
// The per-GPU lines of --per-gpu and the verdict lines ("GPU 1: SLOW, ..."), on standard output.
void print_per_gpu(const RunResult& run, bool table);
