/*
 * Builds the --json document of a run: a report header carrying the status, then the GEMM
 * parameters, each device's measurements and verdicts, the spread and burn settings, and the
 * totals. Optional values become JSON null through report::orNull, so a field appears in every
 * document whether or not the run produced it. burn_json turns a device's burn summary into a
 * series of intervals plus its summary figures.
 */
#include "json_output.h"

using report::orNull;

namespace {

nlohmann::ordered_json burn_json(const std::optional<BurnSummary>& burn) {
  // A device without a burn summary gets a null "burn" field.
  if (!burn) return nullptr;
  nlohmann::ordered_json series = nlohmann::ordered_json::array();
  // Intervals are numbered from 1. tflops and mismatches are read at the same index, so mismatches
  // must have at least as many entries as tflops.
  for (size_t i = 0; i < burn->tflops.size(); ++i)
    series.push_back({{"interval", i + 1}, {"tflops", orNull(burn->tflops[i])}, {"wrong_results", burn->mismatches[i]}});
  return {{"series", series},
          {"first_tflops", orNull(burn->first)},
          {"worst_tflops", orNull(burn->worst)},
          {"drop_pct", orNull(burn->drop_pct)},
          {"products", burn->products},
          {"wrong_results", burn->wrong},
          {"reference_verified", orNull(burn->reference_verified)}};
}

}  // namespace

nlohmann::ordered_json matpulse_document(const RunResult& run, std::optional<double> min_tflops) {
  // The header carries the schema and tool versions and the run's overall status ahead of the
  // fields below.
  nlohmann::ordered_json doc = report::header(kMatpulseSchemaVersion, "matpulse", kMatpulseVersion, run.status);
  doc["gemm"] = {{"m", gemm_m},
                 {"n", gemm_n},
                 {"k", gemm_k},
                 {"trans_a", trans_a},
                 {"trans_b", trans_b},
                 {"type", data_type < kNumDataTypes ? nlohmann::ordered_json(data_type_str[data_type])
                                                    : nlohmann::ordered_json(nullptr)},
                 {"loops", loop_num},
                 {"alpha", alpha},
                 {"beta", beta}};
  // INT8 products are integer operations, so the unit changes with the type.
  doc["unit"] = data_type == kINT8 ? "TOPs" : "TFLOPs";
  doc["verify"] = verify_res;
  doc["min_tflops"] = orNull(min_tflops);
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  for (const DeviceResult& d : run.devices)
    devices.push_back({{"index", d.index},
                       {"gpu", orNull(d.gpu)},
                       {"pci_bus_id", d.pci_bus_id.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(d.pci_bus_id)},
                       {"avg_ms", orNull(d.avg_ms)},
                       {"tflops", orNull(d.tflops)},
                       {"product_ms",
                        d.product_avg_ms ? nlohmann::ordered_json{{"avg", *d.product_avg_ms},
                                                                  {"min", *d.product_min_ms},
                                                                  {"max", *d.product_max_ms}}
                                         : nlohmann::ordered_json(nullptr)},
                       {"verification", d.verified ? nlohmann::ordered_json(*d.verified ? "pass" : "fail")
                                                   : nlohmann::ordered_json(nullptr)},
                       {"below_reference_pct", orNull(d.below_pct)},
                       {"verdict", orNull(d.verdict)},
                       {"burn", burn_json(d.burn)},
                       {"status", report::statusName(d.status)},
                       {"error", orNull(d.error)}});
  doc["devices"] = devices;
  // Present only when run.max_spread holds a value; "reference" records whether the median or the
  // best GPU was the yardstick.
  doc["spread"] = run.max_spread ? nlohmann::ordered_json{{"max_pct", *run.max_spread},
                                                          {"reference", run.spread_median ? "median" : "best"},
                                                          {"reference_tflops", orNull(run.reference_tflops)}}
                                 : nlohmann::ordered_json(nullptr);
  // duration_s converts the --dur hours into seconds: 0.5 h gives 1800.
  doc["burn"] = run.burn_interval_s ? nlohmann::ordered_json{{"interval_s", *run.burn_interval_s},
                                                             {"duration_s", duration * 3600}}
                                    : nlohmann::ordered_json(nullptr);
  doc["totals"] = {{"avg_ms", orNull(run.avg_ms)}, {"tflops", orNull(run.tflops)}};
  doc["error"] = orNull(run.error);
  return doc;
}
