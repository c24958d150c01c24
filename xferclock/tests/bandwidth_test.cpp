// xferclock end to end on the emulated platform: how every run ends (help, ignored arguments,
// empty measurements, failures, interrupts, standard output errors) and what --bandwidth and
// --p2p report, checked with the real jq, python3-jsonschema and promtool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "json_check.h"
#include "run_command.h"

namespace fs = std::filesystem;
using jsoncheck::jq;

namespace {

// status stays -1 unless the command result sets it; err is read from the file standard error was
// redirected to.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// A temporary directory for metrics files and captured standard error, removed at the end.
class Scratch : public testing::Test {
protected:
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the name is a writable array and
    // not a string literal.
    void SetUp() override
    {
        char name[] = "/tmp/xferclock-test-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Builds one shell line: standard error goes to a file in dir, and redirect comes last so it
    // can replace standard output, as with "> /dev/full".
    Outcome run(const std::string& env, const std::string& args, const std::string& redirect = "")
    {
        const std::string err = dir + "/stderr";
        // env applies its assignments left to right, so a case's own QUELVAN_SIM_FAIL or
        // QUELVAN_SIM_HOST overrides the cleared defaults. XFERCLOCK_BIN joins its neighbouring
        // literals at compile time, so it must expand to a string literal.
        testkit::CommandResult r = testkit::run_command("env QUELVAN_SIM_FAIL= QUELVAN_SIM_HOST=none " + env + " " XFERCLOCK_BIN " " +
                                                        args + " 2>" + err + " " + redirect);
        return {r.status, r.output, read(err)};
    }
    // A file that cannot be opened gives an empty string, because streaming its unopened buffer
    // inserts nothing; promStatus relies on this when no metrics file was written.
    static std::string read(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string prom() const { return dir + "/x.prom"; }
    // The value of quelvan_xferclock_status in the metrics file, "" when there is none.
    std::string promStatus() const
    {
        // rfind(prefix, 0) == 0 is a starts-with test. The value is whatever follows the last
        // space, so "quelvan_xferclock_status{...} 0" gives "0", and the first matching line wins.
        std::istringstream in(read(prom()));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("quelvan_xferclock_status", 0) == 0)
                return line.substr(line.rfind(' ') + 1);
        return "";
    }
    std::string promtool() const
    {
        // echo runs only when promtool exits 0, so the output is exactly "OK\n" only for a file it
        // accepts; any complaints arrive through 2>&1.
        return testkit::run_command("promtool check metrics < " + prom() + " 2>&1 && echo OK").output;
    }

    std::string dir;
};

using XferclockEnds = Scratch;

// Each way a run ends: exit status, what standard output starts with, the line on standard
// error, and the status the metrics file was left with.
TEST_F(XferclockEnds, MessagesExitCodesAndStatusMetrics)
{
    // out_starts must be a prefix of standard output, err_has a substring of standard error (an
    // empty one always matches), and prom_status an empty string when no status line is expected.
    struct Case {
        std::string env, args;
        int status;
        std::string out_starts, err_has, prom_status;
    };
    // 4kb to 4kb with factor 2 yields the single size 4096, and two repeats keep each run short.
    const std::string sizes = " --start 4kb --end 4kb --factor 2 --repeats 2";
    const Case cases[] = {
        {"QUELVAN_SIM_GPUS=0", "--help --repeats 0", 0, "Usage: xferclock [options]\n", "", ""},
        {"QUELVAN_SIM_GPUS=0", "--repeats 3 -h", 0, "Usage: xferclock [options]\n", "", ""},
        {"", "--mode d2h --repeat" + sizes, 0, "[Xferclock Test]\n\nTest Results:\nH2D",
         "xferclock: ignoring argument 'd2h'\nxferclock: ignoring argument '--repeat'\n", "0"},
        {"", "--start 4kb --end 1kb --factor 2 --strict", 2,
         "No transfer size between --start and --end: nothing to measure.\n", "", "3"},
        {"", "--start 4kb --end 1kb --factor 2", 0, "[Xferclock Test]\n\nTest Results:\n\n",
         "xferclock: no transfer size between --start and --end: nothing was measured\n", "3"},
        {"", "--repeats x", 2, "Invalid value 'x' of --repeats", "", "3"},
        {"QUELVAN_SIM_GPUS=0", "", 1, "Cuda failure xferclock.cpp:", "", "3"},
        {"QUELVAN_SIM_GPUS=2 QUELVAN_SIM_FAIL=cudaMemcpyAsync@3", sizes, 1, "[Xferclock Test]\nCuda failure", "", "3"},
        {"QUELVAN_SIM_GPUS=2 QUELVAN_SIM_FAIL=cudaMemcpyPeerAsync@3", "--p2p --samples 1" + sizes, 1,
         "[Xferclock Test]\nCuda failure bandwidth.cpp:", "", "3"},
    };
    for (const Case& c : cases) {
        // Removing the file first stops a status left by an earlier case from being read as this
        // case's.
        fs::remove(prom());
        const Outcome r = run(c.env, c.args + " --prom-file " + prom());
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_EQ(r.out.rfind(c.out_starts, 0), 0u) << c.args << "\n" << r.out;
        // find("") returns 0, so rows with an empty err_has put no condition on standard error.
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_EQ(promStatus(), c.prom_status) << c.args;
    }
    // Every write to /dev/full fails with ENOSPC, whose text appears in the message and turns the
    // exit status into 2.
    const Outcome full = run("", sizes, "> /dev/full");
    EXPECT_EQ(full.status, 2);
    EXPECT_EQ(full.err, "xferclock: write error on standard output: No space left on device\n");
}

// SIGTERM in the middle of a long pair run: exit 143, the metrics say unknown, no temporary left.
TEST_F(XferclockEnds, InterruptStopsCleanly)
{
    const std::string cmd = "env QUELVAN_SIM_HOST=none QUELVAN_SIM_GPUS=4 " XFERCLOCK_BIN
                            " --p2p --samples 50 --start 16mb --end 16mb --factor 2 --prom-file " + prom() +
                            " >/dev/null 2>&1 & pid=$!; sleep 1; kill -TERM $pid; wait $pid; echo $?";
    EXPECT_EQ(testkit::run_command(cmd).output, "143\n");
    EXPECT_EQ(promStatus(), "3");
    // A name containing ".x.prom." would be a temporary copy of the metrics file left behind by
    // the interrupted run.
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find(".x.prom."), std::string::npos) << entry.path();
}

// On a terminal the run says what it measures on standard error; the document stays clean.
TEST_F(XferclockEnds, ProgressOnTerminalOnly)
{
    if (testkit::run_command("command -v script").status != 0)
        GTEST_SKIP() << "script (bsdutils) is needed for a terminal";
    const std::string doc = dir + "/doc.json";
    const std::string cmd = "env QUELVAN_SIM_HOST=none QUELVAN_SIM_GPUS=2 " XFERCLOCK_BIN
                            " --p2p --samples 1 --repeats 2 --start 1mb --end 1mb --factor 2 --json > " + doc;
    // script -q stays quiet, -e passes the child's exit code through, -c gives the command, and
    // /dev/null discards the typescript. Standard output goes to doc, so the terminal text
    // captured here is the progress on standard error.
    const std::string terminal = testkit::run_command("script -qec '" + cmd + "' /dev/null").output;
    EXPECT_NE(terminal.find("xferclock: GPU 1 to GPU 0"), std::string::npos) << terminal;
    EXPECT_EQ(jsoncheck::schemaProblem("xferclock.v1.schema.json", read(doc)), "");
    // Without a terminal, with standard error sent to a file, the same run must print nothing
    // there.
    EXPECT_EQ(run("QUELVAN_SIM_GPUS=2", "--p2p --samples 1 --repeats 2 --start 1mb --end 1mb --factor 2").err, "");
}

using XferclockBandwidth = Scratch;

TEST_F(XferclockBandwidth, DocumentMetricsAndThreshold)
{
    // Two sizes × two GPUs × three directions make 12 entries, ordered by size, then GPU, with h2d
    // first and bidirectional last. That ordering is why [0], [5] and [11] are the entries
    // checked.
    const Outcome r = run("QUELVAN_SIM_GPUS=2", "--bandwidth --bidirectional --pageable --samples 3 --start 1mb --end 2mb "
                                            "--factor 2 --json --prom-file " + prom());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(jsoncheck::schemaProblem("xferclock.v1.schema.json", r.out), "") << r.out;
    EXPECT_EQ(jq("[.kind, .memory, .samples, [.bandwidth[] | [.size_bytes, .direction, .device, .gpu, .pci_bus_id]][0,5,11],"
                 " (.bandwidth | length), all(.bandwidth[].gbps; .min <= .median and .median <= .max and .min > 0)]",
                 r.out),
              R"(["bandwidth","pageable",3,[1048576,"h2d",0,0,"0000:01:00.0"],[1048576,"bidirectional",1,1,"0000:02:00.0"],)"
              R"([2097152,"bidirectional",1,1,"0000:02:00.0"],12,true])");
    EXPECT_EQ(promtool(), "OK\n");
    EXPECT_NE(read(prom()).find("quelvan_xferclock_bandwidth_bytes_per_second{gpu=\"1\",pci_bus_id=\"0000:02:00.0\","
                                "direction=\"d2h\",size_bytes=\"2097152\",mode=\"bandwidth\",memory=\"pageable\","
                                "source=\"measured\"} "),
              std::string::npos)
        << read(prom());
    EXPECT_NE(read(prom()).find("quelvan_xferclock_status{mode=\"bandwidth\",memory=\"pageable\"} 0"), std::string::npos);

    // "--mode --d2h" selects device to host on one GPU, and with no sizes given the bandwidth
    // sizes apply. A 1e9 GB/s minimum cannot be met, so --strict turns BELOW MINIMUM into exit 1.
    const Outcome low = run("QUELVAN_SIM_GPUS=1", "--bandwidth --mode --d2h --samples 1 --min-bandwidth 1e9 --strict");
    EXPECT_EQ(low.status, 1);
    // 16777216 is the last of kBandwidthSizes, the list used when no size option is given.
    EXPECT_NE(low.out.find("D2H Transfer Size=16777216  (byte)  Device=0 (0000:01:00.0) Bandwidth(GB/s): "), std::string::npos)
        << low.out;
    EXPECT_NE(low.out.find("BELOW MINIMUM"), std::string::npos);
    EXPECT_EQ(low.out.find("H2D"), std::string::npos);
}

using XferclockPairs = Scratch;

// A corrupted peer copy fails its own ordered pair and no other, also when it is a reverse copy
// of another pair's both-directions run.
TEST_F(XferclockPairs, CorruptedCopyFailsOnlyItsPair)
{
    struct Case {
        std::string fail;
        int strict_status;
        std::string failed_pairs;
    };
    // Three GPUs give six ordered pairs. A fail spec that hits one copy must mark only the pair
    // listed here.
    const Case cases[] = {
        {"", 0, "[]"},
        {"peer_copy_result@1", 1, "[[0,1]]"},
        {"peer_copy_result@5", 1, "[[1,0]]"},  // warm-up, two samples, then the first reverse copy
    };
    for (const Case& c : cases) {
        fs::remove(prom());
        const Outcome r = run("QUELVAN_SIM_GPUS=3 QUELVAN_SIM_FAIL=" + c.fail,
                          "--p2p --samples 2 --repeats 3 --start 1mb --end 1mb --factor 2 --json --strict --prom-file " + prom());
        EXPECT_EQ(r.status, c.strict_status) << c.fail;
        EXPECT_EQ(jsoncheck::schemaProblem("xferclock.v1.schema.json", r.out), "") << r.out;
        EXPECT_EQ(jq("[.pairs[] | select(.data_check == \"fail\") | [.src_device, .dst_device]]", r.out), c.failed_pairs);
        EXPECT_EQ(jq("[(.pairs | length), .pair_size_bytes, all(.pairs[]; .peer_access and .peer != null and .staged != null"
                     " and .connection == null)]", r.out),
                  "[6,1048576,true]");
        EXPECT_EQ(promtool(), "OK\n") << c.fail;
    }
    // The text names the pair by index and bus ID.
    const Outcome text = run("QUELVAN_SIM_GPUS=2 QUELVAN_SIM_FAIL=peer_copy_result@1", "--p2p --samples 1 --repeats 2 --start 1mb --end 1mb --factor 2");
    // Without --strict, a pair returning wrong data still leaves exit status 0.
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("FAIL: GPU 0 (0000:01:00.0) to GPU 1 (0000:02:00.0) returned wrong data\n"), std::string::npos)
        << text.out;
    // Rows are sources and columns destinations, with X on the diagonal, so the failing pair 0 to
    // 1 shows FAIL in row 0 and the reverse pair passes.
    EXPECT_NE(text.out.find(" 0 0000:01:00.0         X     FAIL\n 1 0000:02:00.0      PASS        X\n"), std::string::npos)
        << text.out;
}

}  // namespace
