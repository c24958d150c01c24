/*
 * Turns the per-worker slots into the run's figures once every worker has been joined.
 * summarize_results averages the timed-loop times of the workers that measured and derives their
 * combined throughput. collect_results builds one DeviceResult per list entry, with its bus ID,
 * per-product times and burn summary, and sets the status from the first check that fails.
 * judge_spread and print_per_gpu then work on that RunResult.
 */
#include "results.h"

#include <algorithm>
#include <cstdio>

#include <cuda_runtime.h>

#include "burn.h"
#include "report/gpu_identity.h"

// Indexed by position in dev_index_list, not by device number.
double elapse_time[kMaxDevices] = {};
bool elapse_measured[kMaxDevices] = {};
std::optional<bool> verify_outcome[kMaxDevices];

ResultSummary summarize_results() {
  ResultSummary out;
  int n = 0;
  double sum = 0;
  // The clamp keeps dev_nums within the arrays, and a negative count reads nothing.
  for (int i = 0; i < std::clamp(dev_nums, 0, kMaxDevices); ++i)
    if (elapse_measured[i]) sum += elapse_time[i], ++n;
  if (n == 0) return out;
  out.avg_ms = sum / n;
  // Counts 2·M·N·K operations per product, times loop_num, scaled by 1e-9. Divided by milliseconds
  // this gives tera-operations per second. Example: 10·2·1000·2000·500·1e-9 = 20, and with one
  // worker at 4 ms the result is 5.
  out.throughput = static_cast<double>(loop_num) * 1e-9 * 2 * static_cast<double>(gemm_m) *
                   static_cast<double>(gemm_n) * static_cast<double>(gemm_k) * n / out.avg_ms;
  return out;
}

void print_results() {
  ResultSummary r = summarize_results();
  std::printf("Test results:\n");
  std::printf(data_type == kINT8 ? "avg elapse: %lf ms, TOPs: %lf\n" : "avg elapse: %lf ms, TFLOPs: %lf\n",
              r.avg_ms, r.throughput);
}

namespace {

std::string bus_id(int device) {
  char text[32] = "";
  // A failed query gives an empty string rather than an error.
  return cudaDeviceGetPCIBusId(text, sizeof text, device) == cudaSuccess ? report::normalBusId(text) : "";
}

BurnSummary summarize_burn(const WorkerRecord& record) {
  BurnSummary b;
  for (const BurnInterval& iv : record.burn) {
    std::optional<double> rate = interval_tflops(iv);
    b.tflops.push_back(rate);
    b.mismatches.push_back(iv.mismatches);
    b.products += iv.products;
    b.wrong += iv.mismatches;
    // first is the first interval that has a rate and worst is the lowest rate. Rates 10, 9, 6
    // give a drop_pct of (10 − 6) / 10 · 100 = 40.
    if (rate && !b.first) b.first = rate;
    if (rate && (!b.worst || *rate < *b.worst)) b.worst = rate;
  }
  b.reference_verified = record.burn_reference_verified;
  if (b.first && b.worst && *b.first > 0) b.drop_pct = (*b.first - *b.worst) / *b.first * 100;
  return b;
}

}  // namespace

RunResult collect_results(std::optional<double> min_tflops) {
  RunResult run;
  const ResultSummary summary = summarize_results();
  run.avg_ms = summary.avg_ms;
  run.tflops = summary.throughput;
  run.status = report::Status::Ok;
  run.sizes_known = true;
  const double ops = static_cast<double>(loop_num) * 1e-9 * 2 * static_cast<double>(gemm_m) *
                     static_cast<double>(gemm_n) * static_cast<double>(gemm_k);
  int count = 0;
  // A failed count is treated as zero visible devices, so every bus ID stays empty.
  if (cudaGetDeviceCount(&count) != cudaSuccess) count = 0;
  std::vector<std::string> all_bus_ids;
  for (int i = 0; i < count; ++i) all_bus_ids.push_back(bus_id(i));
  // A burn happens only when both --report-every and --dur are positive.
  if (report_every_s > 0 && duration > 0) run.burn_interval_s = report_every_s;
  for (int i = 0; i < std::clamp(dev_nums, 0, kMaxDevices); ++i) {
    const WorkerRecord& record = worker_records[i];
    DeviceResult d;
    d.index = dev_index_list[static_cast<size_t>(i)];
    // An index outside the visible devices keeps an empty bus ID.
    if (d.index >= 0 && d.index < count) d.pci_bus_id = all_bus_ids[static_cast<size_t>(d.index)];
    d.gpu = report::busOrderIndex(all_bus_ids, d.pci_bus_id);
    d.verified = verify_outcome[i];
    d.status = report::Status::Ok;
    if (elapse_measured[i]) {
      d.avg_ms = elapse_time[i];
      if (elapse_time[i] > 0) d.tflops = ops / elapse_time[i];
      if (!record.product_ms.empty()) {
        const auto [lo, hi] = std::minmax_element(record.product_ms.begin(), record.product_ms.end());
        d.product_avg_ms = elapse_time[i] / static_cast<double>(record.product_ms.size());
        d.product_min_ms = *lo, d.product_max_ms = *hi;
      }
    }
    if (run.burn_interval_s) d.burn = summarize_burn(record);
    // The branches are tried in order and the first match wins. A missing measurement or a worker
    // failure is Unknown. Burn errors, failed verification and --min-tflops give Critical. A
    // device with no throughput also fails --min-tflops.
    if (!elapse_measured[i]) {
      // The worker printed why; a library or memory failure is the device's, not a wrong result.
      d.error = "no result: the worker failed";
      d.status = report::Status::Unknown;
    } else if (record.failure) {
      d.error = *record.failure;
      d.status = report::Status::Unknown;
    } else if (d.burn && (d.burn->wrong > 0 || d.burn->reference_verified == false)) {
      d.error = "wrong results during the burn";
      d.status = report::Status::Critical;
    } else if (d.verified == false) {
      d.error = "verification failed";
      d.status = report::Status::Critical;
    } else if (min_tflops && !(d.tflops && *d.tflops >= *min_tflops)) {
      d.error = "below --min-tflops";
      d.status = report::Status::Critical;
    }
    run.status = report::worse(run.status, d.status);
    run.devices.push_back(d);
  }
  // A run with no devices is Unknown, not Ok.
  if (run.devices.empty()) run.status = report::Status::Unknown;
  return run;
}
