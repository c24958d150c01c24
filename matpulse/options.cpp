/*
 * Declares the command line and drives one run. app_add_option binds options to the shared globals
 * and to this file's output settings. run_matpulse then derives the per-GPU and burn settings and
 * calls run_benchmark, inside a scope that redirects text under --json. run_benchmark validates
 * the devices, picks defaults by the first device's compute capability, checks the scalars and
 * sizes and fills the host matrices. It then starts one thread per listed device, waits for them,
 * and prints and collects the results. The run record then feeds the JSON document, the Prometheus
 * file and the exit code.
 */
#include "options.h"

#include <cuda_runtime.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "burn.h"
#include "json_output.h"
#include "metrics_output.h"
#include "matrices.h"
#include "matrix_layout.h"
#include "params.h"
#include "results.h"
#include "report/interrupt.h"
#include "worker.h"

namespace {

// Defaults by [device type][element type].
constexpr uint32_t dft_gemm_m[4][kNumDataTypes] = {
    {3072, 3072, 2048, 3072, 3072}, {3072, 2048, 2048, 2048, 3072},
    {3072, 3072, 2048, 3072, 3072}, {3072, 3072, 2048, 3072, 3072}};
// Each table is indexed the same way as dft_gemm_m: by device class, then by element type.
constexpr uint32_t dft_gemm_n[4][kNumDataTypes] = {
    {4096, 4096, 2048, 4096, 4096}, {4096, 2048, 2048, 2048, 4096},
    {4096, 4096, 2048, 4096, 4096}, {4096, 4096, 2048, 4096, 4096}};
constexpr uint32_t dft_gemm_k[4][kNumDataTypes] = {
    {30176, 30176, 16384, 30176, 30176}, {30176, 8192, 16384, 8192, 30176},
    {30176, 30176, 16384, 30176, 30176}, {30176, 30176, 16384, 30176, 30176}};
constexpr bool dft_trans_a[4][kNumDataTypes] = {
    {1, 1, 1, 1, 0}, {1, 1, 1, 1, 0}, {1, 1, 1, 1, 0}, {1, 1, 1, 1, 0}};
constexpr bool dft_trans_b[4][kNumDataTypes] = {
    {1, 1, 1, 1, 1}, {1, 0, 1, 0, 1}, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}};

// Machine-readable output and honest exit codes, both opt-in.
bool json_output = false;
bool strict_mode = false;
std::optional<double> min_tflops;
std::string prom_file;
// Each GPU on its own: the table, the spread verdict and its reference.
bool per_gpu_table = false;
// Holds a value only when --max-spread is given; its presence also turns on per-GPU timing in
// run_matpulse.
std::optional<double> max_spread;
// Either "best" or "median", enforced by the option's check; run_benchmark passes the median
// choice to judge_spread.
std::string spread_reference = "best";
// Seconds between burn lines; run_matpulse copies it into report_every_s only when the option was
// given.
std::optional<double> report_every;
// Timed products per GPU under --per-gpu when --l is not given, so min and max mean something.
constexpr uint32_t kPerGpuLoops = 5;

// hardware_concurrency returns 0 when the count is unknown; check_params handles that case.
int hardware_threads() { return static_cast<int>(std::thread::hardware_concurrency()); }

}  // namespace

// Options write straight into the globals, so a value not given keeps its initial setting;
// set_default_params later uses app.count to tell given values from ones not given.
void app_add_option(CLI::App& app) {
  app.add_option("--m", gemm_m, "Specify GEMM M size.");
  app.add_option("--n", gemm_n, "Specify GEMM N size.");
  app.add_option("--k", gemm_k, "Specify GEMM K size.");
  app.add_option("--ta", trans_a, "Specify whether transpose matrix A.");
  app.add_option("--tb", trans_b, "Specify whether transpose matrix B.");
  app.add_option("--d", data_type,
                 "Specify data type of input matricies. 0 for FP32, 1 for FP16, 2 for INT8, 3 for BF16, 4 for "
                 "FP64 \033[33m(check the environment supports FP64)\033[0m.");
  app.add_option("--l", loop_num, "Specify number of loops calculating GEMM.");
  app.add_flag("--neg", allow_neg, "Allow negative numbers for inputs.");
  app.add_flag("--v", verify_res, "Verify the result of GEMM.");
  app.add_flag("--prt", print_mat, "Print matrixs.");
  app.add_option("--alpha", alpha, "Specify alpha of D = alpha*(A*B) + beta*C ");
  app.add_flag("--nd", normal_dis, "Use normal distribution to generate matrices, default using uniform distribuition");
  app.add_option("--limit", limit_val, "Use limit value to set the fixed range, by default it is 0");
  // The delimiter lets "--i 0,2" give two entries; check_params expands a lone -1.
  app.add_option("--i", dev_index_list, "Specify devices with index, 0,1,2..., -1 means all devices")->delimiter(',');
  app.add_option("--nthreads", nthreads, "Use nthreads to generate random inputs and calculate verify result.");
  app.add_option("--dur", duration, "Specify test hours for long time power test.");
  app.add_flag("--high_memory_usage", high_memory_usage, "Set this will make GPU memory at a high usage.");
  app.add_option("--delay", delay, "Each gemm kernel will be sent after delaying us.");
  app.add_flag("--json", json_output, "Print the result as one JSON document on standard output.");
  app.add_flag("--strict", strict_mode,
               "Exit 1 when a verification or threshold fails, 2 when no device or initialisation fails.");
  app.add_option("--min-tflops", min_tflops, "Lowest TFLOPs (TOPs for INT8) each device must reach.")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--prom-file", prom_file, "Also write Prometheus metrics of the run to FILE.")->option_text("FILE");
  app.add_flag("--per-gpu", per_gpu_table,
               "Print one line per GPU: average, min and max time of its products (5 by default), throughput, "
               "verification.");
  app.add_option("--max-spread", max_spread,
                 "Judge each GPU against the others: more than PCT percent below the best is a finding.")
      ->option_text("PCT")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--spread-reference", spread_reference, "What --max-spread compares with: best or median.")
      ->check(CLI::IsMember({"best", "median"}));
  app.add_option("--report-every", report_every,
                 "With --dur: print each GPU's throughput every SECONDS and check every result of the burn.")
      ->option_text("SECONDS")
      ->check(CLI::PositiveNumber)
      ->needs("--dur");
}

// Checks in order, printing a message and returning 1 at the first problem: the type, an empty
// list, the entry limit, each index against the device count, and zero sizes. Along the way it
// sets dev_nums and may rewrite dev_index_list and nthreads.
int check_params() {
  if (data_type >= kNumDataTypes) {
    std::printf("Unknown data type: %d\n", static_cast<int>(data_type));
    return 1;
  }
  int count = 0;
  // A failing device query counts as zero devices, so every index is refused further down.
  if (cudaGetDeviceCount(&count) != cudaSuccess) count = 0;
  dev_nums = static_cast<int>(dev_index_list.size());
  if (dev_index_list.empty()) {
    std::printf("No device is specified with --i\n");
    return 1;
  }
  // Only a lone -1 expands to all devices: with 4 GPUs the list becomes 0, 1, 2, 3. A -1 among
  // other entries fails the index check.
  if (dev_index_list.size() == 1 && dev_index_list[0] == -1) {
    if (count <= 0) {
      std::printf("No GPU found, --i -1 selects no device.\n");
      return 1;
    }
    dev_index_list.clear();
    for (int i = 0; i < count; ++i) dev_index_list.push_back(i);
    dev_nums = count;
  }
  // One worker, thread and result slot per entry, at most kMaxDevices of them.
  if (dev_nums > kMaxDevices) {
    std::printf("Too many devices specified with --i: %d, at most %d.\n", dev_nums, kMaxDevices);
    return 1;
  }
  for (int index : dev_index_list) {
    if (index < 0 || index >= count) {
      std::printf("Only %d devices. Specified device with index: %d does not exit.\n", count, index);
      return 1;
    }
  }
  if (gemm_m == 0 || gemm_n == 0 || gemm_k == 0) {
    std::printf("Invalid M = %d, N = %d, K = %d\n", static_cast<int>(gemm_m), static_cast<int>(gemm_n),
                static_cast<int>(gemm_k));
    return 1;
  }
  // A thread count out of range takes the hardware count, or 16 when that count is unknown.
  if (nthreads < 1 || nthreads > hardware_threads()) {
    nthreads = hardware_threads();
    if (nthreads < 1) nthreads = 16;
  }
  if (duration > 0)
    std::printf("Test will continue %f hours, these operations will not be calculated into results.\n", duration);
  return 0;
}

// Both scalars are checked as doubles. Each must be finite, must not exceed 65504 in magnitude for
// FP16, and must lie in the 32-bit integer range for INT8 on kCC70. For example, alpha = 3e9 is
// refused for INT8 there, and NaN fails the first test.
int check_scalars() {
  const struct {
    const char* name;
    float value;
  } scalars[] = {{"alpha", alpha}, {"beta", beta}};
  for (const auto& v : scalars) {
    const double x = v.value;
    if (!std::isfinite(x)) {
      std::printf("Invalid %s = %g: %s must be a finite number.\n", v.name, x, v.name);
      return 1;
    }
    if (data_type == kFP16 && std::fabs(x) > 65504.0) {
      std::printf("Invalid %s = %g: FP16 holds at most 65504.\n", v.name, x);
      return 1;
    }
    // INT8 on capability 7.0 scales by 32-bit integers.
    if (data_type == kINT8 && device_type == kCC70 && !(x > -2147483649.0 && x < 2147483648.0)) {
      std::printf("Invalid %s = %g: INT8 on this GPU takes an integer %s from -2147483648 to 2147483647.\n", v.name,
                  x, v.name);
      return 1;
    }
  }
  return 0;
}

// The three products of sizes describe A (M by K), B (K by N) and the M by N result; all three
// must pass matrix_count_fits.
int check_matrix_sizes() {
  if (matrix_count_fits(gemm_m, gemm_k) && matrix_count_fits(gemm_k, gemm_n) && matrix_count_fits(gemm_m, gemm_n))
    return 0;
  std::printf("Invalid M = %u, N = %u, K = %u: a matrix may hold at most 2147483647 elements.\n", gemm_m, gemm_n,
              gemm_k);
  return 1;
}

// Also makes the device current. A failed query gives kOtherCC, and only capabilities 7.0, 7.1 and
// 8.0 get their own class.
int get_device_type(int index) {
  cudaSetDevice(index);
  cudaDeviceProp prop{};
  if (cudaGetDeviceProperties(&prop, index) != cudaSuccess) return kOtherCC;
  if (prop.major == 7 && prop.minor == 0) return kCC70;
  if (prop.major == 7 && prop.minor == 1) return kCC71;
  if (prop.major == 8 && prop.minor == 0) return kCC80;
  return kOtherCC;
}

// Fills in only what the command line left unset, from the defaults for the device class and the
// element type; it runs after check_params has confirmed that data_type is in range.
void set_default_params(const CLI::App& app) {
  if (app.count("--m") == 0) gemm_m = dft_gemm_m[device_type][data_type];
  if (app.count("--n") == 0) gemm_n = dft_gemm_n[device_type][data_type];
  if (app.count("--k") == 0) gemm_k = dft_gemm_k[device_type][data_type];
  if (app.count("--ta") == 0) trans_a = dft_trans_a[device_type][data_type];
  if (app.count("--tb") == 0) trans_b = dft_trans_b[device_type][data_type];
}

void print_benchmark_info() {
  std::printf("Benchmarking GEMM: M = %u N = %u K = %u Transpose A: %d Transpose B: %d LOOPS: %u  Data type: %s\n",
              gemm_m, gemm_n, gemm_k, trans_a ? 1 : 0, trans_b ? 1 : 0, loop_num, data_type_str[data_type]);
  std::string devices = "Specified device:";
  for (int index : dev_index_list) devices += " " + std::to_string(index);
  std::printf("%s\n", devices.c_str());
}

namespace {

// Waits for the workers, printing the burn's intervals as they complete and, on a terminal, a
// line on standard error now and then so a long run shows it is alive.
void wait_for_workers(const std::atomic<int>& finished) {
  using namespace std::chrono;
  // Polls every 50 ms. next_alive moves on by 30 s, so on a terminal the alive lines come at about
  // 30, 60 and 90 s, whenever a poll catches the deadline.
  const bool terminal = isatty(STDERR_FILENO) == 1;
  const auto start = steady_clock::now();
  auto next_alive = start + seconds(30);
  while (finished.load() < dev_nums) {
    std::this_thread::sleep_for(milliseconds(50));
    if (report_every_s > 0) burn_print_completed(false);
    if (terminal && steady_clock::now() >= next_alive) {
      std::fprintf(stderr, "matpulse: running for %lld s\n",
                   static_cast<long long>(duration_cast<seconds>(steady_clock::now() - start).count()));
      next_alive += seconds(30);
    }
  }
}

// The run of today's text; the result record, or its error when no worker started.
RunResult run_benchmark(const CLI::App& app) {
  // A refused check gets a coarse error: "no GPU found" when the device query fails or finds none,
  // and "invalid parameters" otherwise.
  RunResult stopped;
  if (check_params() != 0) {
    int count = 0;
    const bool none = cudaGetDeviceCount(&count) != cudaSuccess || count <= 0;
    stopped.error = none ? "no GPU found" : "invalid parameters";
    return stopped;
  }
  // The first listed device decides the class for every device: the defaults, the INT8 scalar
  // range and the kCC71 zero fill all follow it.
  device_type = static_cast<uint32_t>(get_device_type(dev_index_list[0]));
  set_default_params(app);
  // From here on M, N and K are settled, so the metrics may label the run with its size.
  stopped.sizes_known = true;
  // The per-GPU loop count applies only when --l was not given.
  if (per_gpu_timing && app.count("--l") == 0) loop_num = kPerGpuLoops;
  if (check_scalars() != 0) {
    stopped.error = "invalid parameters";
    return stopped;
  }
  if (check_matrix_sizes() != 0 || check_product_fits() != 0) {
    stopped.error = "invalid matrix sizes";
    return stopped;
  }
  print_benchmark_info();
  // The inputs and the reference of the default sizes take a while on the host: say so on a terminal.
  if (isatty(STDERR_FILENO) == 1 && static_cast<double>(gemm_m) * gemm_n * gemm_k > 1e10)
    std::fprintf(stderr, "matpulse: preparing the inputs%s\n", verify_res ? " and the host reference" : "");
  if (!prepare_matrix()) {
    std::printf("Host memory allocation error.\n");
    stopped.error = "host memory allocation error";
    return stopped;
  }
  // A signal during preparation ends the run before any worker starts, and the host matrices are
  // freed first.
  if (report::interrupted()) {
    deconstruct_host_matrixes();
    stopped.error = "interrupted";
    return stopped;
  }
  // Runs before the threads start, so the -1 it stores cannot overwrite a worker's first position.
  burn_reset(dev_nums);
  std::atomic<int> finished{0};
  std::vector<std::thread> test_threads;
  for (int i = 0; i < dev_nums; ++i)
    test_threads.emplace_back([i, &finished] {
      elapse_measured[i] = test_gemm_worker(dev_index_list[i], &elapse_time[i], &verify_outcome[i], i);
      burn_worker_done(i);
      ++finished;
    });
  wait_for_workers(finished);
  // Joining after the wait is short, since each thread has already counted itself finished.
  for (auto& t : test_threads) t.join();
  // The final call prints any intervals the polling loop had not yet printed.
  if (report_every_s > 0) burn_print_completed(true);
  // The matrices are freed before the interrupt check, so both paths release them.
  deconstruct_host_matrixes();
  if (report::interrupted()) {
    stopped.error = "interrupted";
    return stopped;
  }
  print_results();
  RunResult run = collect_results(min_tflops);
  judge_spread(run, max_spread, spread_reference == "median");
  // Every flagged mode prints the table; the second argument is true only for --per-gpu or
  // --max-spread.
  if (per_gpu_table || max_spread || report_every_s > 0) print_per_gpu(run, per_gpu_table || max_spread);
  return run;
}

}  // namespace

int run_matpulse(const CLI::App& app) {
  // Has to be set before run_benchmark, which reads per_gpu_timing when picking the loop count.
  per_gpu_timing = per_gpu_table || max_spread.has_value();
  if (report_every) report_every_s = *report_every;
  RunResult run;
  if (json_output) {
    {
      // The scope ends before printJson, so the redirection it sets up covers only the run itself,
      // not the document.
      report::StdoutToStderr text_to_stderr;
      run = run_benchmark(app);
    }
    report::printJson(matpulse_document(run, min_tflops));
  } else {
    run = run_benchmark(app);
  }
  // Metrics are written for failed and interrupted runs too, carrying whatever error the run
  // recorded.
  if (!prom_file.empty()) report::writeMetrics(prom_file, matpulse_metrics(run), "matpulse");
  if (report::interrupted()) {
    std::fprintf(stderr, "matpulse: interrupted by signal %d\n", report::interruptSignal());
    // A signal takes precedence over --strict: SIGINT (2) gives exit code 130.
    return 128 + report::interruptSignal();
  }
  // Today's runs end with 0 whatever happened; --strict gives the status its code.
  return strict_mode ? report::exitCode(run.status) : 0;
}

// Called after the command line was refused: writes a run record that holds only the error, so the
// metrics file still reports the refusal.
void write_refused_metrics() {
  if (prom_file.empty()) return;
  RunResult refused;
  refused.error = "refused arguments";
  report::writeMetrics(prom_file, matpulse_metrics(refused), "matpulse");
}
