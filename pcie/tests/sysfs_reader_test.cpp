/*
 * Tests the sysfs reader against fake hosts that fakehost writes into a temporary directory. The
 * tests cover GPU listing by vendor and device ID, each GPU's place (host bridge, port chain,
 * link, NUMA node, CPU list, ACS) and the parsing of canonical device paths. They also cover the
 * refusal of bus IDs that name no device, the 64-byte unprivileged config fallback, and AER
 * counter files. The demo host test also runs classify over every pair of its GPUs.
 */
#include "pcie/sysfs_reader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fakehost.h"
#include "pcie/connection.h"

namespace fs = std::filesystem;

namespace pcie {
namespace {

// A fake host in a temporary directory, removed at the end of the test.
class FakeRoot {
public:
    // The device list is kept so deviceDir can resolve a bus ID to its directory later; an empty
    // result from writeHost fails the test.
    explicit FakeRoot(const std::vector<fakehost::Device>& devices) : devices_(devices) {
        // mkdtemp replaces the XXXXXX in place and creates the directory, so the template must be
        // a writable array, not a string literal.
        char tmpl[] = "/tmp/pcie_test.XXXXXX";
        dir_ = mkdtemp(tmpl);
        EXPECT_FALSE(fakehost::writeHost(dir_, devices).empty());
    }
    // Removing the whole tree gives each test a fresh host and leaves nothing behind in /tmp.
    ~FakeRoot() { fs::remove_all(dir_); }
    // Replaces the default "/sys" root with the temporary directory.
    Sysfs sysfs() const { return Sysfs{dir_}; }
    std::string deviceDir(const std::string& busId) const { return fakehost::devicePath(dir_, devices_, busId); }

private:
    std::vector<fakehost::Device> devices_;
    std::string dir_;
};

TEST(SysfsReader, DemoHostPlacesAndMatrix) {
    const FakeRoot host(fakehost::demoHost());
    const auto gpus = listGpus(host.sysfs(), quelvanVendorId());
    // The list is in bus ID order: two groups of four, 3d to 40 and 60 to 63.
    ASSERT_EQ(gpus, (std::vector<std::string>{"0000:3d:00.0", "0000:3e:00.0", "0000:3f:00.0", "0000:40:00.0",
                                              "0000:60:00.0", "0000:61:00.0", "0000:62:00.0", "0000:63:00.0"}));
    std::vector<GpuPlace> places;
    for (const auto& id : gpus) {
        std::string why;
        const auto p = readPlace(host.sysfs(), id, &why);
        ASSERT_TRUE(p) << why;
        places.push_back(*p);
    }
    const GpuPlace& first = places[0];
    // The first GPU's chain is root port, switch upstream port, switch downstream port; only the
    // downstream port has ACS, with control 0x1d.
    EXPECT_EQ(first.hostBridge, "pci0000:3a");
    ASSERT_EQ(first.ports.size(), 3u);
    EXPECT_EQ(first.ports[0].busId, "0000:3a:00.0");
    EXPECT_EQ(first.ports[0].type, PortType::RootPort);
    EXPECT_EQ(first.ports[1].type, PortType::SwitchUpstream);
    EXPECT_EQ(first.ports[2].type, PortType::SwitchDownstream);
    EXPECT_EQ(first.ports[2].hasAcs, true);
    EXPECT_EQ(first.ports[2].acsControl, 0x1d);
    EXPECT_EQ(first.ports[1].hasAcs, false);
    // Speeds are codes: the fallback test below maps 16.0 GT/s to 4 and 8.0 GT/s to 3.
    EXPECT_EQ(first.link.capSpeed, 4);
    EXPECT_EQ(first.link.width, 16);
    EXPECT_EQ(places[1].link.speed, 1);  // the downgraded GPU
    EXPECT_EQ(first.numaNode, 0);
    // The CPU list is kept as the range text sysfs gives.
    EXPECT_EQ(first.cpuList, "0-23,48-71");
    EXPECT_EQ(places[4].numaNode, 1);

    // Four GPUs per switch, the two switches on root ports of two NUMA nodes; every
    // downstream port redirects.
    for (size_t i = 0; i < places.size(); ++i) {
        for (size_t j = 0; j < places.size(); ++j) {
            const PairPath p = classify(places[i], places[j]);
            // Places 0 to 3 sit below one switch and 4 to 7 below the other; places[4] is on NUMA
            // node 1. So a pair in the same half is PIX, a pair across halves is SYS, and a GPU
            // with itself is X.
            const char* expected = i == j ? "X" : (i < 4) == (j < 4) ? "PIX" : "SYS";
            EXPECT_STREQ(connectionName(p.type), expected) << i << "," << j;
            // Every distinct pair crosses at least one downstream port that redirects, so only the
            // self pair has acsRedirect false.
            EXPECT_EQ(p.acsRedirect, i != j) << i << "," << j;
        }
    }
}

TEST(ParseDevicePath, HostBridgeAndChain) {
    struct Case {
        const char* path;
        const char* bridge;  // "" when refused
        std::vector<std::string> busIds;
    };
    // In the second case, a later pci<domain>:<bus> component restarts the chain at that bridge.
    // Paths with no bus ID, no leading host bridge, or a component that is not a bus ID are
    // refused.
    const Case cases[] = {
        {"pci0000:3a/0000:3a:00.0/0000:3b:00.0", "pci0000:3a", {"0000:3a:00.0", "0000:3b:00.0"}},
        // A domain behind a volume management device: the chain starts again at its bridge.
        {"pci0000:5d/0000:5d:05.5/pci10000:00/10000:00:02.0/10000:01:00.0", "pci10000:00",
         {"10000:00:02.0", "10000:01:00.0"}},
        {"pci0000:3a", "", {}},
        {"0000:3a:00.0/0000:3b:00.0", "", {}},
        {"pci0000:3a/0000:3a:00.0/driver", "", {}},
    };
    for (const Case& c : cases) {
        const auto p = parseDevicePath(c.path);
        EXPECT_EQ(p ? p->hostBridge : "", c.bridge) << c.path;
        EXPECT_EQ(p ? p->busIds : std::vector<std::string>{}, c.busIds) << c.path;
    }
}

TEST(SysfsReader, WhatCountsAsAGpu) {
    std::vector<fakehost::Device> devices = {fakehost::rootPort("0000:00:01.0")};
    // The root port and the vendor's 0x0001 function sit on one bus; only 0000:01:00.0 may be
    // listed.
    devices.push_back(fakehost::gpu("0000:01:00.0", "0000:00:01.0", 0x0001));
    devices.push_back(fakehost::gpu("0000:01:00.1", "0000:00:01.0", 0x0212));          // never a GPU
    devices.push_back(fakehost::gpu("0000:02:00.0", "0000:00:01.0", 0x0001, 0x10de));  // another vendor
    const FakeRoot host(devices);
    EXPECT_EQ(listGpus(host.sysfs(), quelvanVendorId()), std::vector<std::string>{"0000:01:00.0"});
    // A sysfs root that does not exist gives an empty list, not an error.
    EXPECT_EQ(listGpus(Sysfs{"/nonexistent"}, quelvanVendorId()), std::vector<std::string>{});
}

TEST(SysfsReader, RefusesWhatIsNoDeviceOfTheHost) {
    const FakeRoot host({fakehost::rootPort("0000:00:01.0"), fakehost::gpu("0000:01:00.0", "0000:00:01.0", 1)});
    // The cases are an absent device, a relative path, a trailing component, a trailing space and
    // the empty string; each must be refused with a reason.
    for (const char* bad : {"0000:02:00.0", "../../etc", "0000:01:00.0/..", "0000:01:00.0 ", ""}) {
        std::string why;
        EXPECT_FALSE(readPlace(host.sysfs(), bad, &why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

TEST(SysfsReader, UnprivilegedReaderFallsBackToLinkFilesAndPortOrder) {
    std::vector<fakehost::Device> devices = {fakehost::rootPort("0000:3a:00.0"),
                                             fakehost::switchPort("0000:3b:00.0", "0000:3a:00.0", fakehost::Role::UpstreamPort),
                                             fakehost::switchPort("0000:3c:00.0", "0000:3b:00.0", fakehost::Role::DownstreamPort),
                                             fakehost::gpu("0000:3d:00.0", "0000:3c:00.0", 1)};
    // The link files are given in sysfs text form, and numa_node is given in hexadecimal to check
    // that it is refused.
    devices[3].files = {{"max_link_speed", "16.0 GT/s PCIe\n"}, {"max_link_width", "16\n"},
                        {"current_link_speed", "8.0 GT/s PCIe\n"}, {"current_link_width", "16\n"},
                        {"numa_node", "0x1\n"}};
    const FakeRoot host(devices);
    // Truncating every config file to 64 bytes matches what sysfs gives an unprivileged reader.
    // The port types then come from the ports' order and the link from these files.
    for (const char* id : {"0000:3a:00.0", "0000:3b:00.0", "0000:3c:00.0", "0000:3d:00.0"})
        fs::resize_file(host.deviceDir(id) + "/config", 64);
    const auto p = readPlace(host.sysfs(), "0000:3d:00.0");
    ASSERT_TRUE(p);
    ASSERT_EQ(p->ports.size(), 3u);
    EXPECT_EQ(p->ports[0].type, PortType::RootPort);
    EXPECT_EQ(p->ports[1].type, PortType::SwitchUpstream);
    EXPECT_EQ(p->ports[2].type, PortType::SwitchDownstream);
    // ACS is unknown rather than false because the extended space was never read; classify then
    // leaves acsRedirect unknown unless another port redirects.
    EXPECT_EQ(p->ports[2].hasAcs, std::nullopt);
    EXPECT_EQ(p->link.capSpeed, 4);
    // 8.0 GT/s in current_link_speed maps to code 3.
    EXPECT_EQ(p->link.speed, 3);
    EXPECT_EQ(p->link.width, 16);
    EXPECT_EQ(p->numaNode, std::nullopt);  // "0x1" is no decimal node number
}

TEST(SysfsReader, AerCounters) {
    std::vector<fakehost::Device> devices = {fakehost::rootPort("0000:3a:00.0"),
                                             fakehost::gpu("0000:3b:00.0", "0000:3a:00.0", 1),
                                             fakehost::gpu("0000:3c:00.0", "0000:3a:00.0", 1),
                                             fakehost::gpu("0000:3d:00.0", "0000:3a:00.0", 1)};
    // The root port gets correctable and fatal files with an empty non-fatal one; its three root
    // totals must match 2, 0 and 1.
    fakehost::addAerFiles(devices[0], {{"RxErr", 2}}, {}, {{"CmpltTO", 1}});
    fakehost::addAerFiles(devices[1], {{"BadTLP", 5}, {"Rollover", 1}});
    devices[3].files["aer_dev_correctable"] = "RxErr 1\nBadTLP";  // cut short
    const FakeRoot host(devices);

    const AerCounts root = readAer(host.sysfs(), "0000:3a:00.0");
    ASSERT_TRUE(root.fatal);
    EXPECT_EQ(root.fatal->total, 1u);
    EXPECT_EQ(root.rootCorrectable, 2u);
    EXPECT_EQ(root.rootFatal, 1u);
    EXPECT_EQ(root.rootNonFatal, 0u);

    const AerCounts gpu = readAer(host.sysfs(), "0000:3b:00.0");
    ASSERT_TRUE(gpu.correctable);
    EXPECT_EQ(gpu.correctable->total, 6u);
    EXPECT_EQ(gpu.correctable->counters.size(), 8u);
    ASSERT_TRUE(gpu.nonFatal);
    EXPECT_EQ(gpu.nonFatal->total, 0u);  // a file of zeros is 0, not unknown
    // A GPU gets no root-port totals.
    EXPECT_FALSE(gpu.rootCorrectable);
    EXPECT_TRUE(gpu.unreadable.empty());

    // 3c has no AER files at all: every severity is empty and nothing is listed as unreadable,
    // which keeps absent files apart from damaged ones.
    const AerCounts none = readAer(host.sysfs(), "0000:3c:00.0");
    EXPECT_FALSE(none.correctable || none.nonFatal || none.fatal);
    EXPECT_TRUE(none.unreadable.empty());

    const AerCounts damaged = readAer(host.sysfs(), "0000:3d:00.0");
    EXPECT_FALSE(damaged.correctable);
    // A file that is cut short is named in unreadable and leaves its severity empty.
    EXPECT_EQ(damaged.unreadable, std::vector<std::string>{"aer_dev_correctable"});
}

}  // namespace
}  // namespace pcie
