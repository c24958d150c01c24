// Each GPU judged on its own, end to end on the emulated platform: per-GPU times and the spread
// verdict, the verified burn, and the failures that must never pass for a result. The emulated
// GPUs run with modelled product times (QUELVAN_SIM_GEMM_TFLOPS), so equal GPUs measure equal
// on a busy host.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "json_check.h"
#include "run_command.h"

namespace {

using jsoncheck::jq;

struct Outcome {
  std::string out;
  int status = -1;
};

// 256^3 products of about 220 ms each: long beside the delays of a busy host's scheduler.
const std::string kModel = "QUELVAN_SIM_GPUS=2 QUELVAN_SIM_GEMM_TFLOPS=0.00015 ";
const std::string kSize = " --i 0,1 --m 256 --n 256 --k 256 --nthreads 2";

Outcome run(const std::string& env, const std::string& args, const char* streams = "2>&1") {
  testkit::CommandResult r =
      testkit::run_command("env QUELVAN_SIM_FAIL= " + env + " " MATPULSE_BIN " " + args + " " + streams);
  return {r.output, r.status};
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(MatpulsePerGpu, SlowGpuIsNamedAndEqualGpusPass) {
  const Outcome slow = run(kModel + "QUELVAN_SIM_SLOW=1:1.3", kSize + " --per-gpu --max-spread 12 --v --strict");
  EXPECT_EQ(slow.status, 1) << slow.out;
  EXPECT_TRUE(has(slow.out, "LOOPS: 5 ")) << slow.out;
  EXPECT_TRUE(has(slow.out, "GPU 0 (0000:01:00.0): avg ")) << slow.out;
  EXPECT_TRUE(has(slow.out, "GPU 1 (0000:02:00.0): avg ")) << slow.out;
  EXPECT_TRUE(has(slow.out, "\nGPU 0: OK")) << slow.out;
  EXPECT_TRUE(has(slow.out, "\nGPU 1: SLOW, ")) << slow.out;

  const Outcome doc = run(kModel + "QUELVAN_SIM_SLOW=1:1.3", kSize + " --max-spread 12 --strict --json", "2>/dev/null");
  EXPECT_EQ(doc.status, 1);
  EXPECT_EQ(jsoncheck::schemaProblem("matpulse.v1.schema.json", doc.out), "") << doc.out;
  EXPECT_EQ(jq("[.status, [.devices[] | [.gpu, .pci_bus_id, .verdict, .status, (.below_reference_pct > 15)]]]", doc.out),
            R"(["critical",[[0,"0000:01:00.0","ok","ok",false],[1,"0000:02:00.0","slow","critical",true]]])");
  EXPECT_EQ(jq("[.spread.reference, (.devices[] | .product_ms.min <= .product_ms.max)]", doc.out), R"(["best",true,true])");

  const Outcome equal = run(kModel, kSize + " --per-gpu --max-spread 12 --strict");
  EXPECT_EQ(equal.status, 0) << equal.out;
  EXPECT_TRUE(has(equal.out, "\nGPU 0: OK") && has(equal.out, "\nGPU 1: OK")) << equal.out;
}

// GPU 1 runs at half speed from second 2 of a 4-second burn: its series falls, GPU 0's does not.
// Compared by the median of the first three and of the last three intervals, which a busy host's
// scheduler delays cannot move much.
TEST(MatpulsePerGpu, BurnShowsTheThrottlingGpuOnly) {
  const std::string env = "QUELVAN_SIM_GPUS=2 QUELVAN_SIM_GEMM_TFLOPS=0.0003 QUELVAN_SIM_SLOW=1:2@2";
  const Outcome doc = run(env, kSize + " --dur 0.0011 --report-every 0.5 --strict --json", "2>/dev/null");
  EXPECT_EQ(doc.status, 0) << doc.out;
  EXPECT_EQ(jsoncheck::schemaProblem("matpulse.v1.schema.json", doc.out), "") << doc.out;
  EXPECT_EQ(jq("[.burn.interval_s, [.devices[].burn | (.series | length) >= 8, .wrong_results, .drop_pct >= 0]]", doc.out),
            R"([0.5,[true,0,true,true,0,true]])");
  const char* trend =
      "[.devices[].burn.series | map(.tflops // 0) | [.[0:3], .[-3:]] | map(sort | .[1]) | .[1] / .[0] |"
      " if . > 0.8 then \"steady\" elif . < 0.7 then \"drop\" else \"unclear\" end]";
  EXPECT_EQ(jq(trend, doc.out), R"(["steady","drop"])") << doc.out;
  EXPECT_EQ(jq("[.devices[].verdict]", doc.out), R"(["ok","ok"])");
}

// GPU 1's fifth product comes out wrong once: counted on GPU 1 alone, and the run fails.
TEST(MatpulsePerGpu, BurnCountsAWrongResultOnItsGpu) {
  const std::string env = "QUELVAN_SIM_GPUS=2 QUELVAN_SIM_GEMM_TFLOPS=0.0006 QUELVAN_SIM_FAIL=gemm_result:1@5";
  testkit::CommandResult text = testkit::run_command(
      "env " + env + " " MATPULSE_BIN + kSize + " --dur 0.0005 --report-every 0.5 --strict 2>&1");
  EXPECT_EQ(text.status, 1) << text.output;
  EXPECT_TRUE(has(text.output, "Burn interval 1 (0.0-0.5 s): GPU 0 ")) << text.output;
  EXPECT_TRUE(has(text.output, " (1 wrong result)\n")) << text.output;
  EXPECT_TRUE(has(text.output, "\nGPU 0: OK\nGPU 1: FAULTY, 1 wrong result during the burn (interval 1)\n"))
      << text.output;
  testkit::CommandResult doc = testkit::run_command(
      "env " + env + " " MATPULSE_BIN + kSize + " --dur 0.0005 --report-every 0.5 --strict --json 2>/dev/null");
  EXPECT_EQ(doc.status, 1);
  EXPECT_EQ(jsoncheck::schemaProblem("matpulse.v1.schema.json", doc.output), "") << doc.output;
  EXPECT_EQ(jq("[.devices[] | [.burn.wrong_results, .verdict, .status]]", doc.output),
            R"([[0,"ok","ok"],[1,"faulty","critical"]])");
}

// Failed platform calls end their worker as an initialisation failure (2 under --strict), never as
// a wrong result or a success; refused scalars stop the run before any work.
TEST(MatpulseFailures, FailedCallsAndRefusedScalars) {
  struct Case {
    std::string env, args;
    std::string line;   // in the text
    std::string facts;  // jq of the --strict --json document: status, [verification, status] sorted
  };
  const std::string small = "--m 64 --n 64 --k 64 --nthreads 2 ";
  const Case cases[] = {
      {"QUELVAN_SIM_FAIL=cudaMemcpy@1", small + "--i 0 --v",
       "Error: uploading the inputs failed on device 0: unknown error\n", R"(["unknown",[[null,"unknown"]]])"},
      // One worker cannot select its GPU (which one, the race of the two decides): it must not
      // run on the GPU that happened to be current.
      {"QUELVAN_SIM_GPUS=2 QUELVAN_SIM_FAIL=cudaSetDevice@3", small + "--i 0,1 --v",
       "Error: selecting the GPU failed on device ", R"(["unknown",[[null,"unknown"],["pass","ok"]]])"},
      {"QUELVAN_SIM_CC=7.0 QUELVAN_SIM_FAIL=cudaDeviceSynchronize@1", small + "--i 0 --d 2 --v",
       "Error: uploading the inputs failed on device 0: unknown error\n", R"(["unknown",[[null,"unknown"]]])"},
      {"QUELVAN_SIM_MEM_MB=4096 QUELVAN_SIM_FAIL=cudaMemGetInfo@1", small + "--i 0 --high_memory_usage",
       "Error: reading the free memory failed on device 0: unknown error\n", R"(["unknown",[[null,"unknown"]]])"},
      // The copy back of --v: not a wrong result.
      {"QUELVAN_SIM_FAIL=cudaMemcpy@4", small + "--i 0 --v", "Cannot copy the result from the GPU: unknown error\n",
       R"(["unknown",[[null,"unknown"]]])"},
      // A handle whose destruction failed stays with the library: not a leak of the program.
      {"ASAN_OPTIONS=detect_leaks=0 QUELVAN_SIM_FAIL=cublasLtDestroy@1", small + "--i 0", "cuBLAS API failed with status ",
       R"(["unknown",[[null,"unknown"]]])"},
      {"QUELVAN_SIM_FAIL=cudaFree@1", small + "--i 0", "Error: cudaFree failed on device 0.\n",
       R"(["unknown",[[null,"unknown"]]])"},
      {"", small + "--i 0 --v --alpha nan", "Invalid alpha = nan: alpha must be a finite number.\n",
       R"(["unknown",[]])"},
      {"", small + "--i 0 --v --alpha 1e39", "Invalid alpha = inf: alpha must be a finite number.\n",
       R"(["unknown",[]])"},
      {"", small + "--i 0 --d 1 --alpha 70000", "Invalid alpha = 70000: FP16 holds at most 65504.\n",
       R"(["unknown",[]])"},
  };
  for (const Case& c : cases) {
    const Outcome text = run(c.env, c.args);
    EXPECT_EQ(text.status, 0) << c.env << " " << c.args << ": without --strict the status stays 0";
    EXPECT_TRUE(has(text.out, c.line)) << c.env << " " << c.args << "\n" << text.out;
    EXPECT_FALSE(has(text.out, "PASS!") && c.facts.find("pass") == std::string::npos) << c.args << "\n" << text.out;
    const Outcome doc = run(c.env, c.args + " --strict --json", "2>/dev/null");
    EXPECT_EQ(doc.status, 2) << c.env << " " << c.args;
    EXPECT_EQ(jsoncheck::schemaProblem("matpulse.v1.schema.json", doc.out), "") << doc.out;
    EXPECT_EQ(jq("[.status, ([.devices[] | [.verification, .status]] | sort)]", doc.out), c.facts)
        << c.env << " " << c.args;
  }
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char name[] = "/tmp/matpulse-test-XXXXXX";
    path = mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// --prom-file always ends with the run's status, also after refused arguments; the metrics of two
// runs of different types never share a series.
TEST(MatpulseMetrics, StatusIsAlwaysWrittenAndRunsOfDifferentTypesDiffer) {
  TempDir dir;
  const std::string prom = (dir.path / "m.prom").string();
  struct Case {
    std::string args, status_line;
  };
  const Case cases[] = {
      {"--i 0 --m 8 --n 8 --k 8 --prom-file " + prom + " --bogus", "quelvan_matpulse_status{type=\"FP32\"} 3"},
      {"--i 0 --m 8 --n 8 --k 8 --alpha inf --prom-file " + prom, "quelvan_matpulse_status{type=\"FP32\",size=\"8x8x8\"} 3"},
      {"--i 0 --m 8 --n 8 --k 8 --d 1 --prom-file " + prom, "quelvan_matpulse_status{type=\"FP16\",size=\"8x8x8\"} 0"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(prom);
    run("", c.args);
    const std::string metrics = read_file(prom);
    EXPECT_TRUE(has(metrics, c.status_line + "\n")) << c.args << "\n" << metrics;
  }
  EXPECT_TRUE(has(read_file(prom),
                  "quelvan_matpulse_operations_per_second{gpu=\"0\",pci_bus_id=\"0000:01:00.0\",type=\"FP16\",size=\"8x8x8\"} "));
}

// SIGTERM during a burn: the run stops at once with 128 + 15, the metrics file is whole (status
// unknown) and no temporary is left beside it.
TEST(MatpulseInterrupt, SigtermStopsTheBurnCleanly) {
  TempDir dir;
  const std::string prom = (dir.path / "m.prom").string();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("QUELVAN_SIM_GEMM_TFLOPS", "0.001", 1);
    setenv("QUELVAN_SIM_FAIL", "", 1);
    if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(100);
    execl(MATPULSE_BIN, MATPULSE_BIN, "--i", "0", "--m", "128", "--n", "128", "--k", "128", "--dur", "1",
          "--report-every", "1", "--prom-file", prom.c_str(), static_cast<char*>(nullptr));
    _exit(101);
  }
  usleep(700 * 1000);
  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  EXPECT_TRUE(has(read_file(prom), "quelvan_matpulse_status{type=\"FP32\",size=\"128x128x128\"} 3\n"));
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path)) files += entry.path() == prom ? 1 : 100;
  EXPECT_EQ(files, 1);
}

TEST(MatpulseStdout, WriteErrorIsAFailure) {
  const Outcome r = run("", "--i 0 --m 8 --n 8 --k 8 --json --strict 2>&1 >/dev/full", "");
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(has(r.out, "matpulse: write error on standard output: ")) << r.out;
}

}  // namespace
