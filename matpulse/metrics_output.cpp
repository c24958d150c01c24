/*
 * Turns a run into Prometheus metric families. report::addRunSamples adds the run-level samples.
 * Each device then gets throughput, duration, verification, status and spread and, when a burn
 * ran, its wrong results, its drop and its per-interval throughput. Every device sample carries
 * the device labels followed by the run labels. Values are converted to base units: TFLOPs to
 * operations per second, milliseconds to seconds and percentages to ratios.
 */
#include "metrics_output.h"

#include <optional>
#include <string>

namespace {

// Scales while keeping absence: 1.5 TFLOPs with factor 1e12 gives 1.5e12, and an empty value stays
// empty.
std::optional<double> scaled(const std::optional<double>& value, double factor) {
  return value ? std::optional<double>(*value * factor) : std::nullopt;
}

// What tells two runs apart: the element type and, once it is known, the product's size.
report::Labels run_labels(const RunResult& run) {
  report::Labels labels{{"type", data_type < kNumDataTypes ? data_type_str[data_type] : "unknown"}};
  // The size label is added only once the defaults have been applied, so a run refused early
  // reports no M, N and K.
  if (run.sizes_known)
    labels.emplace_back("size", std::to_string(gemm_m) + "x" + std::to_string(gemm_n) + "x" + std::to_string(gemm_k));
  return labels;
}

// Takes labels by value, so the caller's list is left unchanged; the extra labels are appended
// after it.
report::Labels with(report::Labels labels, const report::Labels& more) {
  labels.insert(labels.end(), more.begin(), more.end());
  return labels;
}

}  // namespace

std::vector<report::MetricFamily> matpulse_metrics(const RunResult& run) {
  std::vector<report::MetricFamily> m;
  const report::Labels kind = run_labels(run);
  report::addRunSamples(m, "matpulse", run.status, kind);
  for (const auto& d : run.devices) {
    // When the device's gpu is unknown, its position in the list stands in for it.
    const report::Labels l = with(report::deviceLabels(d.gpu.value_or(d.index), d.pci_bus_id), kind);
    report::addSample(m, "quelvan_matpulse_operations_per_second",
                      "GEMM throughput of the device: floating-point (integer for INT8) operations per second.", l,
                      scaled(d.tflops, 1e12));
    report::addSample(m, "quelvan_matpulse_gemm_duration_seconds", "Mean time of one GEMM on the device.", l,
                      scaled(d.avg_ms, 1e-3));
    report::addSample(m, "quelvan_matpulse_verification_passed",
                      "1 when the device's result matched the host reference, 0 when it did not; absent without --v.",
                      l, d.verified ? std::optional<double>(*d.verified) : std::nullopt);
    report::addSample(m, "quelvan_matpulse_device_status",
                      "Verdict on the device: 0 ok, 2 critical (wrong results, too slow, below a threshold), 3 unknown.",
                      l, report::exitCode(d.status, report::ExitCodes::Nagios));
    report::addSample(m, "quelvan_matpulse_below_reference_ratio",
                      "How far the device's throughput lies below the best (or median) GPU of the run, 0 to 1; "
                      "with --max-spread.",
                      l, scaled(d.below_pct, 1e-2));
    // Devices without a burn summary get no burn samples.
    if (!d.burn) continue;
    report::addSample(m, "quelvan_matpulse_burn_wrong_results",
                      "Results of the burn that differed from its first result.", l, d.burn->wrong);
    report::addSample(m, "quelvan_matpulse_burn_drop_ratio",
                      "Drop of the burn's throughput from its first interval to its worst, 0 to 1.", l,
                      scaled(d.burn->drop_pct, 1e-2));
    // Each interval becomes its own sample with an extra "interval" label, counted from 1.
    for (size_t i = 0; i < d.burn->tflops.size(); ++i)
      report::addSample(m, "quelvan_matpulse_burn_operations_per_second",
                        "Throughput of the device in one interval of the burn.",
                        with(l, {{"interval", std::to_string(i + 1)}}), scaled(d.burn->tflops[i], 1e12));
  }
  return m;
}
