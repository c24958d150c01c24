// The PCIe error counters in-process, over fake hosts read straight from their files (FileHost):
// the scan's reading of the AER files, the judge's rules and thresholds as --check lines, and
// the table, JSON and metrics renderers, with unknown counters kept apart from zero.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "file_host.h"
#include "gputuner.h"

namespace {

namespace fs = std::filesystem;
using fakehost::Device;
using fakehost::Role;
using tunertest::FileHost;

// Fixture for the AER tests. Each test gets a fresh temporary directory for the fake host's sysfs
// tree, and TearDown removes it.
class PcieErrors : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/gputuner-aer-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { fs::remove_all(dir); }

    HostState scan(const std::vector<Device>& devices) {
        fs::remove_all(dir + "/devices");
        fs::remove_all(dir + "/bus");
        EXPECT_EQ(fakehost::writeHost(dir, devices), dir);
        FileHost h(dir, devices);
        // Enabling, board lookup and lspci are all turned off, so the scan only reads registers
        // and AER files.
        return scanHost(h, {.enable = false, .boards = false, .lspci = false});
    }
    // The --check line of the host under the expected state `expect`.
    std::string checkLineOf(const std::vector<Device>& devices, const std::string& expect) {
        Expectations e;
        std::string error;
        if (!parseExpectations(expect, &e, &error)) return "UNKNOWN: " + error;
        const HostState state = scan(devices);
        // The linkAtCapability flag is passed on so that the line can carry "links at capability".
        return checkLine(state, judge(state, e), e.linkAtCapability);
    }

    std::string dir;
};

// Root port, one switch, two GPUs: every device with AER files of zeros, GPU 0000:40:00.0 with
// the counts given.
std::vector<Device> aerHost(const fakehost::AerCounts& cor, const fakehost::AerCounts& nonFatal,
                            const fakehost::AerCounts& fatal) {
    // h[0] is the root port above both GPUs, h[4] is GPU 40:00.0 and h[5] is GPU 41:00.0.
    std::vector<Device> h{fakehost::rootPort("0000:3a:00.0"),
                          fakehost::switchPort("0000:3b:00.0", "0000:3a:00.0", Role::UpstreamPort),
                          fakehost::switchPort("0000:3c:00.0", "0000:3b:00.0", Role::DownstreamPort),
                          fakehost::switchPort("0000:3c:01.0", "0000:3b:00.0", Role::DownstreamPort),
                          fakehost::gpu("0000:40:00.0", "0000:3c:00.0", 0x0001),
                          fakehost::gpu("0000:41:00.0", "0000:3c:01.0", 0x0001)};
    // Every device first gets counter files of zeros; the second call then gives GPU 40:00.0 the
    // counts asked for.
    for (Device& d : h) fakehost::addAerFiles(d);
    fakehost::addAerFiles(h[4], cor, nonFatal, fatal);
    return h;
}

TEST_F(PcieErrors, CheckRulesAndThresholds) {
    const std::string ok = "OK: 2 GPUs, links at capability";
    auto noFiles = aerHost({}, {}, {});
    for (Device& d : noFiles) d.files.clear();
    auto damaged = aerHost({}, {}, {});
    // The truncated file must be reported as unreadable, not read as a zero count.
    damaged[4].files["aer_dev_fatal"] = "MalfTLP 1\nTOTAL_ERR_FA";  // cut short
    struct Case {
        const char* name;
        std::vector<Device> host;
        const char* expect;
        std::string line;
    };
    // 40 + 60 = 100 is at the default threshold and OK, and 61 makes 101 and a WARNING. "any"
    // turns the corrected-error rule off. With fatal and non-fatal errors the line names the worst
    // finding, and "(+1 more)" counts the other. A value that is not a count, or a negative one,
    // is refused with UNKNOWN.
    const Case cases[] = {
        {"zero counts", aerHost({}, {}, {}), "", ok},
        {"no AER files", noFiles, "", ok},
        {"corrected errors at the threshold", aerHost({{"RxErr", 40}, {"BadTLP", 60}}, {}, {}), "", ok},
        {"corrected errors above it", aerHost({{"RxErr", 40}, {"BadTLP", 61}}, {}, {}), "",
         "WARNING: 0000:40:00.0 aer_correctable 101, expected <=100"},
        {"a site threshold", aerHost({{"Rollover", 11}}, {}, {}), "aer_correctable_max = 10",
         "WARNING: 0000:40:00.0 aer_correctable 11, expected <=10"},
        {"corrected errors not judged", aerHost({{"RxErr", 5000}}, {}, {}), "aer_correctable_max = any", ok},
        {"a non-fatal error", aerHost({}, {{"CmpltTO", 1}}, {}), "", "WARNING: 0000:40:00.0 aer_nonfatal 1, expected 0"},
        {"one fatal error, corrected ones below the threshold", aerHost({{"RxErr", 3}}, {}, {{"MalfTLP", 1}}), "",
         "CRITICAL: 0000:40:00.0 aer_fatal 1, expected 0"},
        {"fatal and non-fatal", aerHost({}, {{"TLP", 2}}, {{"MalfTLP", 1}}), "",
         "CRITICAL: 0000:40:00.0 aer_fatal 1, expected 0 (+1 more)"},
        {"fatal errors tolerated", aerHost({}, {}, {{"MalfTLP", 1}}), "aer_fatal_max = 1", ok},
        {"a damaged counter file", damaged, "", "WARNING: 0000:40:00.0 aer_unreadable aer_dev_fatal, expected kernel counter text"},
        {"a bad threshold", aerHost({}, {}, {}), "aer_fatal_max = some", "UNKNOWN: line 1: invalid value for \"aer_fatal_max\""},
        {"a negative threshold", aerHost({}, {}, {}), "aer_nonfatal_max = -1",
         "UNKNOWN: line 1: invalid value for \"aer_nonfatal_max\""},
    };
    for (const Case& c : cases) EXPECT_EQ(checkLineOf(c.host, c.expect), c.line) << c.name;
}

TEST_F(PcieErrors, SharedPortJudgedOnceAndTraceLeavesCountersAlone) {
    auto h = aerHost({}, {}, {});
    // Fatal errors on the root port shared by both GPUs must give exactly one finding, on the port
    // itself.
    fakehost::addAerFiles(h[0], {}, {}, {{"CmpltTO", 2}});  // the root port above both GPUs
    const HostState state = scan(h);
    const auto findings = judge(state, Expectations{});
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].device, "0000:3a:00.0");
    EXPECT_FALSE(findings[0].remedy.empty());
    // rfind at 0 not being 0 means that no finding under the trace expectations starts with
    // "aer_".
    for (const Finding& f : judge(state, traceExpectations())) EXPECT_NE(f.check.rfind("aer_", 0), 0u) << f.check;
}

TEST_F(PcieErrors, Renderers) {
    auto h = aerHost({{"RxErr", 3}}, {}, {{"MalfTLP", 1}});
    h[5].files.clear();                                         // a kernel without AER counters
    h[0].files["aer_dev_nonfatal"] = "TLP 1\nTOTAL_ERR_NONFA";  // cut short
    // The rootport total for correctable errors feeds the "received 3 correctable" text and
    // rootport_total.correctable.
    h[0].files["aer_rootport_total_err_cor"] = "3\n";
    const HostState state = scan(h);

    EXPECT_EQ(renderErrors(state),
              "DEVICE         ROLE        CORRECTABLE   NONFATAL   FATAL  ERRORS\n"
              "0000:3a:00.0   Root Port             0          -       0  received 3 correctable, aer_dev_nonfatal unreadable\n"
              "0000:3b:00.0   Up Port               0          0       0\n"
              "0000:3c:00.0   Down Port             0          0       0\n"
              "0000:40:00.0   GPU                   3          0       1  RxErr 3, MalfTLP 1 (fatal)\n"
              "0000:3c:01.0   Down Port             0          0       0\n"
              "0000:41:00.0   GPU                   -          -       -  no AER counters in sysfs\n");

    const auto none = aerJson(state.function("0000:41:00.0")->aer);
    // A device with no files has every counter group null and an empty unreadable list.
    EXPECT_EQ(none.dump(), R"({"correctable":null,"nonfatal":null,"fatal":null,"rootport_total":null,"unreadable":[]})");
    const auto gpu = aerJson(state.function("0000:40:00.0")->aer);
    EXPECT_EQ(gpu["fatal"]["total"], 1);
    EXPECT_EQ(gpu["nonfatal"]["total"], 0);  // a file of zeros is 0, not unknown
    EXPECT_EQ(gpu["correctable"]["counters"]["RxErr"], 3);
    const auto root = aerJson(state.function("0000:3a:00.0")->aer);
    // Only the correctable total was given a file, yet nonfatal and fatal read 0, not null.
    EXPECT_EQ(root["rootport_total"].dump(), R"({"correctable":3,"nonfatal":0,"fatal":0})");

    std::vector<report::MetricFamily> families;
    addAerSamples(families, state);
    // All AER series go into one family of type counter.
    ASSERT_EQ(families.size(), 1u);
    EXPECT_EQ(families[0].type, "counter");
    const std::string text = report::renderMetrics(families);
    for (const char* want :
         {"quelvan_pcie_aer_errors_total{gpu=\"0\",pci_bus_id=\"0000:40:00.0\",severity=\"fatal\",error=\"MalfTLP\"} 1\n",
          "quelvan_pcie_aer_errors_total{gpu=\"0\",pci_bus_id=\"0000:40:00.0\",severity=\"fatal\",error=\"TOTAL_ERR_FATAL\"} 1\n",
          // The root port once under each GPU below it, named in device.
          "quelvan_pcie_aer_errors_total{gpu=\"1\",pci_bus_id=\"0000:41:00.0\",device=\"0000:3a:00.0\",severity=\"fatal\","
          "error=\"aer_rootport_total_err_fatal\"} 0\n"})
        EXPECT_NE(text.find(want), std::string::npos) << want;
    EXPECT_EQ(text.find("pci_bus_id=\"0000:41:00.0\",severity="), std::string::npos)
        << "a GPU without counter files has no series of its own";
}

}  // namespace
