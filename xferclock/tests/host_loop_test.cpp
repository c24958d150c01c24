// The whole loop on the demo fake host, bound over /sys in a private mount namespace: gputuner
// traces the host, xferclock measures (the emulated GPUs take the host's GPUs and their links),
// gputuner --disable-acs fixes the redirect, xferclock measures again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fakehost.h"
#include "json_check.h"
#include "pcie/sysfs_reader.h"
#include "run_command.h"
#include "sim_host.h"

namespace fs = std::filesystem;
using jsoncheck::jq;

namespace {

std::string skipReason()
{
    if (geteuid() != 0)
        return "needs root to bind fake hosts over /sys";
    if (std::system("command -v setpci >/dev/null && command -v lspci >/dev/null") != 0)
        return "pciutils missing";
    if (std::system("unshare -m --propagation private sh -c 'mount --bind /sys/bus/pci /sys/bus/pci' >/dev/null 2>&1") != 0)
        return "unshare -m or bind mounts are not available here";
    return "";
}

class DemoHostLoop : public testing::Test {
protected:
    void SetUp() override
    {
        static const std::string reason = skipReason();
        if (!reason.empty())
            GTEST_SKIP() << reason;
        char name[] = "/tmp/xferclock-host-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        ASSERT_EQ(fakehost::writeHost(dir, fakehost::demoHost()), dir);
    }
    void TearDown() override
    {
        if (!dir.empty())
            fs::remove_all(dir);
    }
    // Runs the commands (no single quotes) in one namespace with the fake host in place.
    testkit::CommandResult inHost(const std::string& commands)
    {
        return testkit::run_command("unshare -m --propagation private sh -c 'mount --bind " + dir +
                                    "/bus/pci /sys/bus/pci && mount --bind " + dir + "/devices /sys/devices && " +
                                    commands + "' 2>/dev/null");
    }
    std::string dir;
};

const std::string kXfer = "env -u QUELVAN_SIM_HOST -u QUELVAN_SIM_CC QUELVAN_SIM_FAIL= " XFERCLOCK_BIN;
const std::string kPairs = kXfer + " --p2p --samples 3 --repeats 10 --start 4mb --end 4mb --factor 2 --json";

// The peer-access-on median of a pair from a --p2p document.
double peer_gbps(const std::string& doc, int src, int dst)
{
    return std::stod(jq(".pairs[] | select(.src_device == " + std::to_string(src) + " and .dst_device == " +
                            std::to_string(dst) + ") | .peer.bandwidth_gbps.median",
                        doc));
}

TEST_F(DemoHostLoop, TraceMeasureDisableAcsMeasureAgain)
{
    const testkit::CommandResult trace = inHost("exec " GPUTUNER_PATH " --trace");
    EXPECT_NE(trace.output.find("Speed 2.5GT/s (downgraded)"), std::string::npos) << trace.output;

    // Host to device: the GPU behind the 2.5GT/s link is the slowest, and each figure is the
    // model's exactly (the model is deterministic, so median, minimum and maximum agree).
    const testkit::CommandResult bw =
        inHost("exec " + kXfer + " --bandwidth --mode --h2d --samples 3 --start 4mb --end 4mb --factor 2 --json");
    ASSERT_EQ(bw.status, 0);
    EXPECT_EQ(jsoncheck::schemaProblem("xferclock.v1.schema.json", bw.output), "") << bw.output;
    EXPECT_EQ(jq("[.modelled, (.bandwidth | min_by(.gbps.median) | .pci_bus_id), all(.bandwidth[].gbps; .min == .max)]",
                 bw.output),
              R"([true,"0000:3e:00.0",true])");
    std::vector<pcie::GpuPlace> places;
    for (const std::string& id : pcie::listGpus({dir}, pcie::quelvanVendorId()))
        places.push_back(*pcie::readPlace({dir}, id));
    const SimHostModel model = sim_model_host(places);
    for (int gpu : {0, 1}) {
        const double expected = 4194304 / sim_path_ns(model.host[static_cast<size_t>(gpu)], 4194304);
        EXPECT_NEAR(std::stod(jq(".bandwidth[" + std::to_string(gpu) + "].gbps.median", bw.output)), expected,
                    expected * 1e-4);
    }

    // Pairs: 0 and 2 share a switch whose downstream ports redirect; 0 and 4 are on two sockets.
    const testkit::CommandResult before = inHost("exec " + kPairs);
    ASSERT_EQ(before.status, 0);
    EXPECT_EQ(jsoncheck::schemaProblem("xferclock.v1.schema.json", before.output), "") << before.output;
    EXPECT_EQ(jq("[.pairs[] | select(.src_device == 0) | [.dst_pci_bus_id, .connection, .acs_redirect, .data_check]]"
                 " | .[1,3]",
                 before.output),
              "[\"0000:3f:00.0\",\"PIX\",true,\"pass\"]\n[\"0000:60:00.0\",\"SYS\",true,\"pass\"]");

    const testkit::CommandResult fix = inHost("exec " GPUTUNER_PATH " --disable-acs");
    ASSERT_EQ(fix.status, 0) << fix.output;

    const testkit::CommandResult after = inHost("exec " + kPairs);
    ASSERT_EQ(after.status, 0);
    EXPECT_EQ(jq("[.pairs[] | select(.connection == \"PIX\") | .acs_redirect] | unique", after.output), "[false]");
    // The redirect cost the pair the root complex's factor; under one switch beats two sockets.
    EXPECT_NEAR(peer_gbps(before.output, 0, 2), peer_gbps(after.output, 0, 2) * kPhbFactor,
                peer_gbps(after.output, 0, 2) * 0.01);
    EXPECT_GT(peer_gbps(after.output, 0, 2), 2 * peer_gbps(after.output, 0, 4));
    EXPECT_GT(peer_gbps(after.output, 2, 3), 1.5 * peer_gbps(before.output, 2, 3));
}

}  // namespace
