/*
 * Keeps the per-interval records of the burn and prints them as they complete. After each product,
 * a worker thread calls burn_record_product, which adds the product's time and any mismatch to
 * worker_records[slot].burn under g_burn_mutex and then publishes in g_position the interval the
 * worker has reached. burn_worker_done marks a worker as finished. The main thread polls
 * burn_print_completed, which prints only the intervals that every worker has moved past and
 * counts what it has printed in g_printed. burn_reset has to run before the workers start, so that
 * positions begin at -1 and printing begins at interval 1.
 */
#include "burn.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

WorkerRecord worker_records[kMaxDevices];

namespace {

std::mutex g_burn_mutex;
// The interval each worker is in: -1 before its burn, INT_MAX once it has ended.
std::atomic<int> g_position[kMaxDevices];
int g_printed = 0;  // intervals printed so far; main thread only

// Operations in one GEMM product, a multiply and an add for each of the M*N*K terms: M = N = K =
// 1000 gives 2e9.
double ops_per_product() {
  return 2.0 * static_cast<double>(gemm_m) * static_cast<double>(gemm_n) * static_cast<double>(gemm_k);
}

}  // namespace

// Folds eight bytes at a time, read with memcpy so unaligned data can be read, then the remaining
// 0 to 7 bytes one at a time; the byte count is mixed into the starting value.
uint64_t result_checksum(const void* data, size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ bytes;
  size_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    h = (h ^ word) * 0xff51afd7ed558ccdULL;
    h ^= h >> 32;
  }
  for (; i < bytes; ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
  return h;
}

// Grows the series so that any interval index can be reached: the first product of interval 3
// turns an empty series into 4 entries, and entries 0 to 2 keep products 0.
void burn_record_product(int slot, int interval, double busy_s, bool mismatch) {
  {
    std::lock_guard<std::mutex> lock(g_burn_mutex);
    auto& series = worker_records[slot].burn;
    if (series.size() <= static_cast<size_t>(interval)) series.resize(static_cast<size_t>(interval) + 1);
    BurnInterval& at = series[static_cast<size_t>(interval)];
    at.busy_s += busy_s;
    ++at.products;
    if (mismatch) ++at.mismatches;
  }
  // Stored after the lock is released; the printer reads positions without the lock, so an
  // interval counts as done only once a later store moves past it.
  g_position[slot].store(interval);
}

void burn_worker_done(int slot) { g_position[slot].store(INT_MAX); }

void burn_reset(int workers) {
  // A position of -1 keeps the minimum in burn_print_completed at -1 until every worker has
  // recorded a product, so no line is printed early.
  for (int i = 0; i < workers; ++i) g_position[i].store(-1);
  g_printed = 0;
}

std::optional<double> interval_tflops(const BurnInterval& interval) {
  if (interval.products == 0 || interval.busy_s <= 0) return std::nullopt;
  return interval.products * ops_per_product() / interval.busy_s / 1e12;
}

void burn_print_completed(bool final) {
  const int workers = std::clamp(dev_nums, 0, kMaxDevices);
  int complete = INT_MAX;  // intervals every worker has left behind
  size_t longest = 0;
  for (int i = 0; i < workers; ++i) complete = std::min(complete, g_position[i].load());
  std::lock_guard<std::mutex> lock(g_burn_mutex);
  for (int i = 0; i < workers; ++i) longest = std::max(longest, worker_records[i].burn.size());
  // When every worker is done (all INT_MAX), or with final, everything recorded is printed, up to
  // the longest series.
  if (final || complete == INT_MAX) complete = static_cast<int>(longest);
  for (; g_printed < complete; ++g_printed) {
    const size_t at = static_cast<size_t>(g_printed);
    std::string line = "Burn interval " + std::to_string(g_printed + 1);
    char text[128];
    // Times come from the index: index 1 with report_every_s 1.0 gives " (1.0-2.0 s):".
    std::snprintf(text, sizeof text, " (%.1f-%.1f s):", g_printed * report_every_s, (g_printed + 1) * report_every_s);
    line += text;
    for (int i = 0; i < workers; ++i) {
      const auto& series = worker_records[i].burn;
      const BurnInterval none;
      // A worker with no entry for this interval reads an empty BurnInterval, and interval_tflops
      // turns that into "-".
      const BurnInterval& iv = at < series.size() ? series[at] : none;
      std::optional<double> rate = interval_tflops(iv);
      if (rate)
        std::snprintf(text, sizeof text, "%s GPU %d %.4g %s", i ? "," : "", dev_index_list[static_cast<size_t>(i)],
                      *rate, data_type == kINT8 ? "TOPs" : "TFLOPs");
      else
        std::snprintf(text, sizeof text, "%s GPU %d -", i ? "," : "", dev_index_list[static_cast<size_t>(i)]);
      line += text;
      if (iv.mismatches > 0) line += " (" + std::to_string(iv.mismatches) + " wrong result" + (iv.mismatches > 1 ? "s)" : ")");
    }
    std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
}
