// The scan and the judge in-process, over fake hosts read straight from their config files
// (FileHost): the link rule, the expected state in force, and one register read per device.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "file_host.h"
#include "gputuner.h"

namespace {

namespace fs = std::filesystem;
using fakehost::Device;
using tunertest::FileHost;

// Fixture for the judge tests. Each test gets a fresh temporary directory that holds the fake
// host's sysfs tree and the default expectation file, and TearDown removes all of it.
class Judge : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place, so the name must be a writable array; it is
        // copied into dir only after the call succeeds, and ASSERT_NE ends SetUp if the directory
        // cannot be made.
        char name[] = "/tmp/gputuner-judge-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { fs::remove_all(dir); }

    // The devices and bus subtrees are removed before writing so that, in a loop over cases, no
    // device of the previous case is left in the tree. writeHost must return the directory it
    // wrote to. The FileHost keeps the device list to find each bus ID's config file.
    FileHost host(const std::vector<Device>& devices) {
        fs::remove_all(dir + "/devices");
        fs::remove_all(dir + "/bus");
        EXPECT_EQ(fakehost::writeHost(dir, devices), dir);
        return FileHost(dir, devices);
    }
    // The check's verdict: the expected state from `expect` ("" for none), as --check reads it.
    TunerReport check(FileHost& h, const std::string& expect, const std::string& configFile = "") {
        // The old expect.conf is always removed, so "" means no default file at all rather than an
        // empty one.
        fs::remove(dir + "/expect.conf");
        if (!expect.empty()) std::ofstream(dir + "/expect.conf") << expect;
        Expectations e;
        bool given = false;
        std::string error;
        // On a load failure only the UNKNOWN line is built, from the loader's error text; the
        // other report fields keep their defaults.
        if (!loadExpectations(h, configFile, &e, &given, &error)) {
            TunerReport r;
            r.checkLine = "UNKNOWN: " + error;
            return r;
        }
        // given tells checkHost whether an expectation file was found. It changes the verdict on a
        // node without a GPU: UNKNOWN with no file, OK with any file.
        return checkHost(h, CheckOptions{}, e, given);
    }

    std::string dir;
};

// A GPU on a root port, the link's two ends given as (capability, status) speed codes and widths.
std::vector<Device> oneLink(int rootCap, int gpuCap, int speed, int width, int rootWidthCap = 16) {
    // Root port 3a:00.0 with the GPU 3b:00.0 below it. For example, oneLink(5, 4, 4, 16) gives a
    // port capable of code 5 and a GPU capable of code 4, both running at code 4 (16GT/s) x16. The
    // GPU's width capability is left at the fakehost default.
    std::vector<Device> h{fakehost::rootPort("0000:3a:00.0"), fakehost::gpu("0000:3b:00.0", "0000:3a:00.0", 0x0001)};
    h[0].linkSpeedCap = rootCap;
    h[0].linkWidthCap = rootWidthCap;
    h[1].linkSpeedCap = gpuCap;
    // Both ends get the same current speed and width, because one link has one trained state.
    for (Device& d : h) {
        d.linkSpeed = speed;
        d.linkWidth = width;
    }
    return h;
}

// Each case sets a link state and compares the status, the check line and the link findings. A
// faster port with a slower GPU running at the GPU's limit is OK. A GPU faster than its slot is
// only an info link_limited finding, unless link_at_device_capability = yes. A link that is down
// stays critical even when link_at_capability = no.
TEST_F(Judge, LinkIsJudgedOnceAtItsDownstreamEnd) {
    struct Case {
        const char* name;
        std::vector<Device> host;
        std::string expect;
        report::Status status;
        std::string line;
        std::vector<std::string> links;  // check:device:severity of the link findings
    };
    const Case cases[] = {
        {"Gen5 port, Gen4 GPU, at 16GT/s", oneLink(5, 4, 4, 16), "", report::Status::Ok,
         "OK: 1 GPU, links at capability", {}},
        {"real downgrade, both ends at 8GT/s", oneLink(4, 4, 3, 16), "", report::Status::Critical,
         "CRITICAL: 0000:3b:00.0 link 8GT/s x16, expected 16GT/s x16", {"link:0000:3b:00.0:critical"}},
        {"narrower than both ends", oneLink(4, 4, 4, 8), "", report::Status::Critical,
         "CRITICAL: 0000:3b:00.0 link 16GT/s x8, expected 16GT/s x16", {"link:0000:3b:00.0:critical"}},
        {"Gen5 GPU in a Gen4 slot", oneLink(4, 5, 4, 16), "", report::Status::Ok, "OK: 1 GPU, links at capability",
         {"link_limited:0000:3b:00.0:info"}},
        {"x16 GPU in an x8 slot, critical where asked", oneLink(4, 4, 4, 8, 8), "link_at_device_capability = yes\n",
         report::Status::Critical, "CRITICAL: 0000:3b:00.0 link_limited 16GT/s x8, expected 16GT/s x16",
         {"link_limited:0000:3b:00.0:critical"}},
        {"link down", oneLink(4, 4, 0, 0), "", report::Status::Critical,
         "CRITICAL: 0000:3b:00.0 link down, expected 16GT/s x16", {"link:0000:3b:00.0:critical"}},
        {"link down, links not checked", oneLink(4, 4, 0, 0), "link_at_capability = no\n", report::Status::Critical,
         "CRITICAL: 0000:3b:00.0 link down, expected 16GT/s x16", {"link:0000:3b:00.0:critical"}},
        {"downgrade, links not checked", oneLink(4, 4, 3, 16), "link_at_capability = no\n", report::Status::Ok,
         "OK: 1 GPU", {}},
    };
    for (const auto& c : cases) {
        FileHost h = host(c.host);
        const TunerReport r = check(h, c.expect);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.checkLine, c.line) << c.name;
        std::vector<std::string> links;
        // rfind at position 0 is a prefix test, so both link and link_limited findings are kept,
        // as check:device:severity.
        for (const auto& f : r.findings)
            if (f.check.rfind("link", 0) == 0)
                links.push_back(f.check + ":" + f.device.value_or("") + ":" + severityName(f.severity));
        EXPECT_EQ(links, c.links) << c.name;
        // Every finding, of any check, must carry a remedy text.
        for (const auto& f : r.findings) EXPECT_FALSE(f.remedy.empty()) << c.name << " " << f.check;
    }
}

// How the presence, the source and the content of the expectation file change the verdict. Any
// file, even comments only, makes a node without a GPU OK, unless the file asks for GPUs.
TEST_F(Judge, ExpectedStateInForce) {
    const std::vector<Device> none{fakehost::rootPort("0000:00:01.0")};
    const std::vector<Device> one = oneLink(4, 4, 4, 16);
    struct Case {
        const char* name;
        const std::vector<Device>& host;
        std::string expect;      // the default file's content; "" for no file
        std::string configFile;  // --check-config; "" for none
        std::string line;
    };
    // A path that cannot exist, so that --check-config taking precedence shows up as a read
    // failure even while the default file holds gpus = 2.
    const std::string named = "/nonexistent/expect.conf";
    const Case cases[] = {
        {"no file, no GPU", none, "", "", "UNKNOWN: no Quelvan GPU found"},
        {"CPU node", none, "acs = any\n", "", "OK: no Quelvan GPU found, none expected"},
        {"CPU node, comments only", none, "# nothing asked\n", "", "OK: no Quelvan GPU found, none expected"},
        {"explicitly none", none, "gpus = 0\n", "", "OK: 0 GPUs, as expected"},
        {"GPU node without its GPU", none, "gpus = 2\n", "", "UNKNOWN: no Quelvan GPU found"},
        {"GPU node", one, "gpus = 1\n", "", "OK: 1 GPU, links at capability"},
        {"default file read", one, "gpus = 2\n", "", "CRITICAL: gpu_count 1, expected 2"},
        {"--check-config wins", one, "gpus = 2\n", named, "UNKNOWN: cannot read " + named},
        {"bad default file", one, "bogus = 1\n", "", "UNKNOWN: DIR/expect.conf line 1: unknown key \"bogus\""},
    };
    for (const auto& c : cases) {
        FileHost h = host(c.host);
        std::string line = c.line;
        // The temporary directory is known only at run time, so the DIR placeholder is replaced in
        // the expected line.
        if (const size_t at = line.find("DIR"); at != std::string::npos) line.replace(at, 3, dir);
        EXPECT_EQ(check(h, c.expect, c.configFile).checkLine, line) << c.name;
    }
    // Files that are not small regular files are refused at once, never read to the end.
    FileHost h = host(one);
    fs::remove(dir + "/expect.conf");
    // A named pipe with no writer would block a reader. Getting "not a regular file" back at once
    // shows that the file type is tested before any read.
    ASSERT_EQ(mkfifo((dir + "/fifo.conf").c_str(), 0600), 0);
    EXPECT_EQ(check(h, "", dir + "/fifo.conf").checkLine.value_or(""),
              "UNKNOWN: cannot read " + dir + "/fifo.conf: not a regular file");
    EXPECT_EQ(check(h, "", "/dev/zero").checkLine.value_or(""), "UNKNOWN: cannot read /dev/zero: not a regular file");
    // 70000 bytes is over the 65536-byte limit named in the expected message.
    std::ofstream(dir + "/big.conf") << std::string(70000, '#');
    EXPECT_EQ(check(h, "", dir + "/big.conf").checkLine.value_or(""),
              "UNKNOWN: cannot read " + dir + "/big.conf: larger than 65536 bytes");
}

TEST_F(Judge, EachDeviceIsReadOnce) {
    // 20 devices on the GPUs' paths, 8 of them switch downstream ports with ACS: one register
    // read per device and one more for the ACS registers.
    FileHost h = host(fakehost::demoHost());
    // setpciRuns counts each readRegisters and writeRegister call, while enableDevice is not
    // counted. 20 devices give 20 reads, and the 8 ACS ports give one more read each: 20 + 8 = 28.
    const HostState state = scanHost(h, {});
    EXPECT_EQ(state.functions.size(), 20u);
    EXPECT_EQ(h.setpciRuns, 28);
}

}  // namespace
