// The default table and the banner, in-process (no GPU is touched).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"
#include "results.h"
#include "test_params.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Registers the options first, then prepends the program name as argv[0]. A refused argument makes
// parse throw CLI::ParseError.
void parse(CLI::App& app, std::vector<std::string> args) {
  app_add_option(app);
  args.insert(args.begin(), "matpulse");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  app.parse(static_cast<int>(argv.size()), argv.data());
}

// Each case starts from reset parameters and sets device_type after parsing, in place of a GPU
// query, before set_default_params fills what the options left open. An explicit --m, --n, --k,
// --ta or --tb wins over the table. For example, kCC71 with "--d 2" yields 2048 × 2048 × 16384.
TEST(Defaults, FilledPerOptionFromTheTable) {
  struct Case {
    uint32_t dev;
    std::vector<std::string> args;
    uint32_t m, n, k;
    bool ta, tb;
  };
  const Case cases[] = {
      {kOtherCC, {}, 3072, 4096, 30176, true, true},
      {kCC71, {"--d", "2"}, 2048, 2048, 16384, true, true},
      {kCC71, {"--d", "1"}, 2048, 2048, 8192, true, false},
      {kCC71, {"--d", "4"}, 3072, 4096, 30176, false, true},
      {kCC70, {"--d", "4"}, 3072, 4096, 30176, false, true},
      {kCC80, {"--d", "3"}, 3072, 4096, 30176, true, true},
      {kOtherCC, {"--m", "100"}, 100, 4096, 30176, true, true},
      {kCC71, {"--d", "3", "--k", "7", "--tb", "1"}, 2048, 2048, 7, true, true},
      {kCC80, {"--ta", "0", "--tb", "false", "--n", "9"}, 3072, 9, 30176, false, false},
  };
  for (const Case& c : cases) {
    reset_params();
    CLI::App app{"", ""};
    parse(app, c.args);
    device_type = c.dev;
    set_default_params(app);
    std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(gemm_m, c.m) << what;
    EXPECT_EQ(gemm_n, c.n) << what;
    EXPECT_EQ(gemm_k, c.k) << what;
    EXPECT_EQ(trans_a, c.ta) << what;
    EXPECT_EQ(trans_b, c.tb) << what;
  }
}

// "--i" is given both as a comma list and repeated, and the values accumulate into 0, 1, 3.
TEST(Defaults, EveryOptionParsesAndIsListedAndDeviceListTakesBothForms) {
  reset_params();
  CLI::App app{"", ""};
  parse(app, {"--i", "0,1", "--i", "3", "--neg", "--v", "--prt", "--alpha", "2.5", "--nthreads", "3", "--dur", "0.5",
              "--high_memory_usage", "--delay", "7"});
  EXPECT_EQ(dev_index_list, (std::vector<int>{0, 1, 3}));
  EXPECT_TRUE(allow_neg && verify_res && print_mat && high_memory_usage);
  EXPECT_EQ(alpha, 2.5f);
  EXPECT_EQ(nthreads, 3);
  EXPECT_EQ(duration, 0.5);
  EXPECT_EQ(delay, 7);
  const std::string help = app.help();
  // The trailing space in "--v " makes the search match that option alone, not a longer option
  // name that begins with "--v".
  for (const char* option : {"--limit", "--neg", "--v ", "--prt", "--alpha", "--nthreads", "--dur", "--high_memory_usage",
                             "--delay", "--per-gpu", "--max-spread", "--spread-reference", "--report-every"})
    EXPECT_NE(help.find(option), std::string::npos) << option;
}

// An empty argument must raise a parse error rather than leave the parser looping.
TEST(Defaults, EmptyArgumentIsRefusedNotLoopedOn) {
  reset_params();
  CLI::App app{"", ""};
  EXPECT_THROW(parse(app, {"", "--i", "0"}), CLI::ParseError);
}

// Slot 1 is not measured and slot 2 lies beyond dev_nums, so only slot 0 counts: average 4 ms and
// throughput 10·2·1e9·1e-9 / 4 = 5.
TEST(Results, AverageAndThroughputOverTheMeasuredWorkers) {
  reset_params();
  gemm_m = 1000;
  gemm_n = 2000;
  gemm_k = 500;
  loop_num = 10;
  dev_nums = 2;
  elapse_time[0] = 4.0, elapse_measured[0] = true;
  elapse_time[1] = 0.0, elapse_measured[1] = false;  // a worker that gave up has no figure
  elapse_time[2] = 99.0, elapse_measured[2] = true;  // beyond the list
  ResultSummary r = summarize_results();
  EXPECT_DOUBLE_EQ(r.avg_ms, 4.0);
  EXPECT_DOUBLE_EQ(r.throughput, 10 * 1e-9 * 2 * 1000.0 * 2000 * 500 / 4.0);
  // INT8 switches the printed label to TOPs.
  data_type = kINT8;
  CaptureStdout();
  print_results();
  EXPECT_EQ(GetCapturedStdout(), "Test results:\navg elapse: 4.000000 ms, TOPs: 5.000000\n");
  // No worker measured: no throughput from failed calls.
  elapse_measured[0] = false;
  r = summarize_results();
  EXPECT_EQ(r.avg_ms, 0.0);
  EXPECT_EQ(r.throughput, 0.0);
}

}  // namespace
