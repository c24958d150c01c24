// Each GPU against its siblings: the spread verdict and the per-GPU text of --per-gpu,
// --max-spread and --report-every.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "results.h"

namespace {

const char* unit() { return data_type == kINT8 ? "TOPs" : "TFLOPs"; }

// Only devices that have a throughput and a status other than Unknown count. The result is the
// highest rate, or with median the middle one, where an even count takes the mean of the two
// middle rates: 4, 6, 9 gives 6, and 4, 6, 8, 10 gives 7. With no usable device the result is
// empty, and no device then gets a below_pct.
std::optional<double> reference_of(const RunResult& run, bool median) {
  std::vector<double> rates;
  for (const DeviceResult& d : run.devices)
    if (d.tflops && d.status != report::Status::Unknown) rates.push_back(*d.tflops);
  if (rates.empty()) return std::nullopt;
  std::sort(rates.begin(), rates.end());
  if (!median) return rates.back();
  const size_t n = rates.size();
  return n % 2 ? rates[n / 2] : (rates[n / 2 - 1] + rates[n / 2]) / 2;
}

// plural(1, "interval") gives "1 interval" and plural(3, "interval") gives "3 intervals".
std::string plural(int n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

// The 1-based intervals in which a burn saw wrong results.
std::string mismatch_intervals(const BurnSummary& b) {
  std::string text;
  for (size_t i = 0; i < b.mismatches.size(); ++i)
    if (b.mismatches[i] > 0) text += (text.empty() ? "" : ", ") + std::to_string(i + 1);
  return text;
}

}  // namespace

// The reference is computed before the loop, so every device is compared with the same figure. A
// burn verdict is set even without max_spread, but then statuses are left alone. Example:
// reference 10, device 8.5, max_spread 12: below_pct = 15 > 12, so the device is "slow". A device
// faster than the reference is clamped to 0.
void judge_spread(RunResult& run, std::optional<double> max_spread, bool median) {
  run.max_spread = max_spread;
  run.spread_median = median;
  if (max_spread) run.reference_tflops = reference_of(run, median);
  for (DeviceResult& d : run.devices) {
    if (d.burn) d.verdict = d.burn->wrong > 0 || d.burn->reference_verified == false ? "faulty" : "ok";
    if (!max_spread) continue;
    // A device without a usable measurement gets no verdict and is printed as UNKNOWN.
    if (d.status == report::Status::Unknown) {
      d.verdict.reset();
      continue;
    }
    if (d.verified == false) d.verdict = "faulty";
    if (d.tflops && run.reference_tflops && *run.reference_tflops > 0)
      d.below_pct = std::max(0.0, (*run.reference_tflops - *d.tflops) / *run.reference_tflops * 100);
    const bool slow = d.below_pct && *d.below_pct > *max_spread;
    // A "faulty" verdict is never replaced by "slow" or "ok".
    if (!d.verdict || *d.verdict == "ok") d.verdict = slow ? "slow" : "ok";
    // Only an Ok status is raised, so a device that is already Critical keeps its own error text.
    if (slow && d.status == report::Status::Ok) {
      d.status = report::Status::Critical;
      d.error = "slower than the " + std::string(median ? "median" : "best") + " GPU by more than --max-spread";
    }
  }
  // The run status is folded again only here, because only the spread check can raise device
  // statuses after collect_results.
  if (max_spread)
    for (const DeviceResult& d : run.devices) run.status = report::worse(run.status, d.status);
}

// With table set, prints one timing line per device. Every device that has a burn then gets a burn
// line. Verdict lines follow only when a spread or a burn was requested.
void print_per_gpu(const RunResult& run, bool table) {
  if (table) {
    for (const DeviceResult& d : run.devices) {
      std::string id = "GPU " + std::to_string(d.index) + (d.pci_bus_id.empty() ? "" : " (" + d.pci_bus_id + ")");
      // Per-product times exist only for products timed one by one, so without them the device is
      // reported as having no result.
      if (!d.product_avg_ms || !d.tflops) {
        std::printf("%s: no result (%s)\n", id.c_str(), d.error ? d.error->c_str() : "not measured");
        continue;
      }
      // The three states: not run, PASS and FAIL.
      const char* check = !d.verified ? "not run" : *d.verified ? "PASS" : "FAIL";
      std::printf("%s: avg %.3f ms, min %.3f ms, max %.3f ms, %.4g %s, verification %s\n", id.c_str(),
                  *d.product_avg_ms, *d.product_min_ms, *d.product_max_ms, *d.tflops, unit(), check);
    }
  }
  for (const DeviceResult& d : run.devices) {
    if (!d.burn) continue;
    const BurnSummary& b = *d.burn;
    std::string line = "GPU " + std::to_string(d.index) + " burn: " + plural(static_cast<int>(b.tflops.size()), "interval");
    char text[160];
    if (b.first && b.worst && b.drop_pct) {
      std::snprintf(text, sizeof text, ", first %.4g, worst %.4g %s, drop %.1f %%", *b.first, *b.worst, unit(),
                    *b.drop_pct);
      line += text;
    }
    line += ", " + plural(b.wrong, "wrong result") + " in " + plural(b.products, "product");
    std::printf("%s\n", line.c_str());
  }
  if (!run.max_spread && !run.burn_interval_s) return;
  for (const DeviceResult& d : run.devices) {
    std::string line = "GPU " + std::to_string(d.index) + ": ";
    if (!d.verdict) {
      line += "UNKNOWN, " + (d.error ? *d.error : std::string("not measured"));
    } else if (*d.verdict == "faulty") {
      line += "FAULTY, ";
      // A comma in the interval list means more than one interval, so the word becomes
      // "intervals".
      if (d.burn && d.burn->wrong > 0)
        line += plural(d.burn->wrong, "wrong result") + " during the burn (interval" +
                (mismatch_intervals(*d.burn).find(',') != std::string::npos ? "s " : " ") + mismatch_intervals(*d.burn) +
                ")";
      else if (d.burn && d.burn->reference_verified == false)
        line += "the burn's results differ from its verified result";
      else
        line += "its result does not match the host reference";
    } else {
      line += *d.verdict == "slow" ? "SLOW" : "OK";
      if (d.below_pct && run.reference_tflops) {
        char text[160];
        std::snprintf(text, sizeof text, ", %.1f %% below the %s (%.4g %s)", *d.below_pct,
                      run.spread_median ? "median" : "best", *run.reference_tflops, unit());
        line += text;
      }
    }
    std::printf("%s\n", line.c_str());
  }
}
