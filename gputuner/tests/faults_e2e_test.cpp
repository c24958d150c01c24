// Hosts and files on which the two halves of gputuner once disagreed or failed quietly, run end
// to end with the real pciutils: each row is a host (or file), a command, the exit code and the
// line a user sees.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "json_check.h"
#include "tuner_host.h"

namespace {

using namespace tunertest;
using jsoncheck::jq;

// A root port with one GPU below it. The capabilities differ per device, while the current speed
// and width are shared. Device Control 0x2930 holds payload encoding 1 (256 bytes) and read
// request encoding 2 (512 bytes); Device Control 2 sets the timeout-disable bit.
std::vector<Device> oneGpu(int rootCap, int gpuCap, int speed, int width) {
    std::vector<Device> h{fakehost::rootPort("0000:3a:00.0"), fakehost::gpu("0000:3b:00.0", "0000:3a:00.0", 0x0001)};
    h[0].linkSpeedCap = rootCap;
    h[1].linkSpeedCap = gpuCap;
    for (Device& d : h) {
        d.linkSpeed = speed;
        d.linkWidth = width;
        d.devCtl = 0x2930;
    }
    h[1].devCtl2 = 0x10;
    return h;
}

// The README demo with one GPU fallen off the bus.
std::vector<Device> demoWithOfflineGpu() {
    // The demo host with one GPU marked offline, so its configuration space reads as all ones.
    std::vector<Device> h = fakehost::demoHost();
    for (Device& d : h)
        if (d.busId == "0000:61:00.0") d.offline = true;
    return h;
}

// Returns an empty string when the file cannot be opened, so a missing stderr file compares as no
// output.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class Faults : public TunerHost {
protected:
    // Runs gputuner with standard error kept in err.
    Result runKeepingErr(const std::string& args, std::string* err) {
        // The file is overwritten on each call, so err holds only the latest run.
        const std::string file = dir + "/stderr.txt";
        // exec replaces the shell, so the status returned is gputuner's own.
        const Result r = inHost("exec " GPUTUNER_PATH " " + args + " 2>" + file);
        *err = readFile(file);
        return r;
    }
};

TEST_F(Faults, CheckLines) {
    struct Case {
        const char* name;
        std::vector<Device> host;
        std::string expect;  // expected-state file; "" for none
        int status;
        std::string line;
    };
    // Both speed mismatches run at the lower of the two capabilities and pass. A speed of 0 means
    // the link is down, which is critical. The offline case gets an expected-state file relaxing
    // acs and link, so only the offline GPU remains.
    const Case cases[] = {
        {"Gen5 root port above a Gen4 GPU", oneGpu(5, 4, 4, 16), "", 0, "OK: 1 GPU, links at capability"},
        {"Gen5 GPU in a Gen4 slot", oneGpu(4, 5, 4, 16), "", 0, "OK: 1 GPU, links at capability"},
        {"link down", oneGpu(4, 4, 0, 0), "", 1, "CRITICAL: 0000:3b:00.0 link down, expected 16GT/s x16"},
        {"offline GPU", demoWithOfflineGpu(), "acs = any\nlink_at_capability = no\n", 1,
         "CRITICAL: 0000:61:00.0 gpu offline, expected online"},
    };
    for (const auto& c : cases) {
        write(c.host);
        std::string args = "--check --prom-file " + dir + "/gputuner.prom";
        // The expected-state file is written and passed only for rows that have one.
        if (!c.expect.empty()) {
            std::ofstream(dir + "/expect.conf") << c.expect;
            args += " --check-config " + dir + "/expect.conf";
        }
        const Result r = run(args);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, c.line + "\n") << c.name;
        // The metrics status is 0 for exit 0 and 2 for every failing row here, since each one
        // exits with 1.
        EXPECT_NE(readFile(dir + "/gputuner.prom").find("quelvan_gputuner_status " + std::to_string(c.status == 0 ? 0 : 2)),
                  std::string::npos)
            << c.name;
    }
    // The trace agrees: no downgrade on the first host, lspci's downgrade as information on the second.
    write(oneGpu(5, 4, 4, 16));
    // A Gen5 root port above a Gen4 GPU is not a downgrade at all.
    EXPECT_NE(run("--trace").out.find("[PCIe Link Speed / Width]: Normal\n"), std::string::npos);
    write(oneGpu(4, 5, 4, 16));
    const std::string doc = run("--trace --json").out;
    // A Gen5 GPU in a Gen4 slot is only information, so the document's status stays "ok".
    EXPECT_EQ(jq("[.status, (.findings[] | [.check, .device, .severity])]", doc),
              R"(["ok",["link_limited","0000:3b:00.0","info"]])");
}

TEST_F(Faults, EveryTraceFindingIsInTheDocument) {
    // MaxPayload supported 128 and set to 128 on a GPU below a root port.
    std::vector<Device> h = oneGpu(4, 4, 4, 16);
    // 0x0020 leaves the supported-payload field (bits 0 to 2) at 0, which is 128 bytes. 0x2910
    // differs from oneGpu's 0x2930 only in the payload field, which drops to 0, also 128 bytes.
    h[1].devCap = 0x0020;
    h[1].devCtl = 0x2910;
    write(h);
    std::string err;
    const Result r = runKeepingErr("--trace --json", &err);
    EXPECT_EQ(r.status, 0);
    // In a JSON run the trace text goes to standard error, and each line there must have a
    // matching finding in the document.
    EXPECT_NE(err.find("[0000:3b:00.0 MaxPayloadSize Capabilities]: 128 bytes.\n"
                       "[0000:3b:00.0 MaxPayloadSize Control]:  128 bytes.\n"
                       "[PCIe Extend Capabilities]: Disable\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(jq("[.status, (.findings[] | [.check, .device, .observed, .expected])]", r.out),
              R"(["warning",["mps_supported","0000:3b:00.0","128",">=256"],["mps","0000:3b:00.0","128",">=256"]])");
}

TEST_F(Faults, JsonRunsShowTheTextOnStandardErrorAndNumaAsANumber) {
    std::vector<Device> h = oneGpu(4, 4, 4, 16);
    // A hexadecimal numa_node is not a decimal integer, so the record keeps it as text and leaves
    // the number empty.
    h[1].numaNode = "0x1";
    write(h);
    std::string err;
    const Result list = runKeepingErr("-l --json", &err);
    EXPECT_NE(err.find(" 0  | 0000:3b:00.0    | AQ-K10-CD   | 0x1             | 0-7\n"), std::string::npos) << err;
    // The JSON gives null, while the text table prints "0x1" as written.
    EXPECT_EQ(jq(".gpus[0].numa_node", list.out), "null");
    EXPECT_NE(run("-l").out.find("| 0x1             |"), std::string::npos);
    const Result trace = runKeepingErr("--trace --json", &err);
    EXPECT_EQ(trace.status, 0);
    EXPECT_NE(err.find("[IOMMU State]: OFF\n\n"), std::string::npos) << err;
    EXPECT_EQ(jq(".mode", trace.out), R"("trace")");
}

TEST_F(Faults, FilesThatNeverEndOrBlockAreRefusedAtOnce) {
    write(oneGpu(4, 4, 4, 16));
    // A FIFO would block on open, like /dev/zero never ending, so both must be refused before any
    // read.
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    struct Case {
        std::string args;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {"--check --check-config /dev/zero", 2, "UNKNOWN: cannot read /dev/zero: not a regular file\n"},
        {"--check --check-config " + dir + "/fifo", 2, "UNKNOWN: cannot read " + dir + "/fifo: not a regular file\n"},
        {"--apply-profile /dev/zero 2>&1", 2, "gputuner: cannot read /dev/zero: not a regular file\n"},
        {"--apply-profile " + dir + "/fifo 2>&1", 2, "gputuner: cannot read " + dir + "/fifo: not a regular file\n"},
    };
    for (const auto& c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_EQ(r.out, c.out) << c.args;
    }
}

TEST_F(Faults, TimedOutCheckReplacesTheMetricsStatus) {
    write(oneGpu(4, 4, 4, 16));
    const std::string prom = dir + "/gputuner.prom";
    ASSERT_EQ(run("--check --prom-file " + prom).status, 0);
    ASSERT_NE(readFile(prom).find("quelvan_gputuner_status 0\n"), std::string::npos);
    // A fake setpci that sleeps for 30 s is placed first on PATH, so the scan hangs until the
    // one-second timeout from the config ends it.
    const fs::path bin = fs::path(dir) / "hungbin";
    fs::create_directories(bin);
    std::ofstream(bin / "setpci") << "#!/bin/sh\nexec sleep 30\n";
    fs::permissions(bin / "setpci", fs::perms::owner_all);
    std::ofstream(dir + "/expect.conf") << "timeout = 1\n";
    const Result hung = run("--check --check-config " + dir + "/expect.conf --prom-file " + prom,
                            "env PATH=" + bin.string() + ":/usr/bin:/bin ");
    // A timeout exits with 2 and writes status 3, replacing the earlier 0 in the same metrics
    // file.
    EXPECT_EQ(hung.status, 2);
    EXPECT_EQ(hung.out, "UNKNOWN: check timed out after 1 s\n");
    EXPECT_NE(readFile(prom).find("quelvan_gputuner_status 3\n"), std::string::npos) << readFile(prom);
    // The metrics file is replaced through a temporary file; none may remain after the timeout.
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find(".gputuner.prom"), std::string::npos) << "temporary left";
}

}  // namespace

namespace {

using namespace tunertest;

// Reuses Faults' fake host and its runKeepingErr helper.
class Options : public Faults {};

TEST_F(Options, IgnoredArgumentsAreNamed) {
    write(oneGpu(4, 4, 4, 16));
    struct Case {
        std::string args, ignored;  // ignored: the lines on standard error
    };
    const Case cases[] = {
        {"-l --topo v --trace --set-mps 1", "gputuner: ignoring argument '--trace'\n"
                                            "gputuner: ignoring argument '--set-mps 1'\n"},
        {"--check --list --remedies --check-config=/nonexistent", "gputuner: ignoring argument '--list'\n"
                                                                  "gputuner: ignoring argument '--remedies'\n"},
        {"-v --trace --exit-codes nagios", "gputuner: ignoring argument '--trace'\n"
                                           "gputuner: ignoring argument '--exit-codes nagios'\n"},
        {"--trace --remedies --json", ""},
    };
    for (const auto& c : cases) {
        std::string err;
        // Standard output must be the same whether or not standard error is captured.
        const std::string before = run(c.args).out;
        const Result r = runKeepingErr(c.args, &err);
        EXPECT_EQ(r.out, before) << c.args;
        // Only the lines about ignored arguments; the JSON run's human text follows them.
        EXPECT_EQ(err.substr(0, c.ignored.size()), c.ignored) << c.args;
        // No "ignoring" line may follow the expected ones; the last row expects none at all.
        EXPECT_EQ(err.find("ignoring", c.ignored.size()), std::string::npos) << c.args << ": " << err;
    }
}

TEST_F(Options, RemediesFollowTheTraceAndFillTheDocument) {
    write(fakehost::demoHost());
    const std::string plain = run("--trace").out;
    const std::string with = run("--trace --remedies").out;
    // rfind at position 0 checks for a prefix: the plain trace must come first, unchanged.
    ASSERT_EQ(with.rfind(plain, 0), 0u) << "the trace's own lines come first, unchanged";
    EXPECT_EQ(with.substr(plain.size()),
              "[Remedy] acs on 0000:3c:00.0 and 7 more: gputuner --disable-acs; keep it across reboots with --save-profile\n"
              "[Remedy] link on 0000:3e:00.0: reseat the card or its riser and check the slot's link speed in the firmware setup\n"
              "[Remedy] iommu: boot with iommu=pt, or intel_iommu=off / amd_iommu=off, on the kernel command line\n"
              "[Remedy] mps on 0000:3d:00.0 and 3 more: gputuner --set-mps 1; keep it across reboots with --save-profile\n"
              "[Remedy] ext_tag on 0000:3d:00.0 and 3 more: gputuner --enable-extend; keep it across reboots with --save-profile\n"
              "[Remedy] completion_timeout_disable on 0000:3d:00.0 and 3 more: gputuner --set-timeoutDis 1; keep it across "
              "reboots with --save-profile\n\n");
    const std::string doc = run("--trace --json --remedies").out;
    EXPECT_EQ(jsoncheck::schemaProblem("gputuner.v1.schema.json", doc), "") << doc;
    EXPECT_EQ(jq("[.findings[] | select(.remedy == null or .remedy == \"\")] | length", doc), "0");
    // Remedies fill every finding only when asked for; without --remedies, no finding carries one.
    EXPECT_EQ(jq("[.findings[] | select(.remedy)] | length", run("--trace --json").out), "0");
}

}  // namespace
