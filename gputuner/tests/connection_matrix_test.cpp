// The matrix renderers over plain places: marks and their legend lines, the JSON pair records.
#include "gputuner.h"

#include <gtest/gtest.h>

namespace {

// Builds a GPU below a fixed root port, a fixed switch upstream port, and the given downstream
// port. acs is that port's ACS Control value. With acsKnown false, hasAcs is cleared so the ACS
// state counts as unreadable.
pcie::GpuPlace gpu(const std::string& busId, const std::string& down, std::optional<uint16_t> acs, bool acsKnown = true) {
    pcie::GpuPlace g;
    g.busId = busId;
    g.hostBridge = "pci0000:3a";
    g.numaNode = 0;
    g.cpuList = "0-7";
    pcie::Port d{down, pcie::PortType::SwitchDownstream, {}, acs.has_value(), acs};
    if (!acsKnown) d.hasAcs.reset();
    g.ports = {{"0000:3a:00.0", pcie::PortType::RootPort, {}, false, {}},
               {"0000:3b:00.0", pcie::PortType::SwitchUpstream, {}, false, {}},
               d};
    return g;
}

// One GPU's downstream port has an unreadable ACS state, so the pair is marked "PIX?" in both
// directions and the "?" legend line appears.
TEST(ConnectionMatrix, MarksAndLegend) {
    // Given out of order: the matrix numbers the GPUs in bus ID order.
    const ConnectionMatrix m = connectionMatrix({gpu("0000:3e:00.0", "0000:3c:08.0", 0x00, false),
                                                 gpu("0000:3d:00.0", "0000:3c:00.0", 0x00)});
    EXPECT_EQ(renderMatrix(m),
              "       GPU0   GPU1   CPU Affinity  NUMA Affinity  Bus ID\n"
              "GPU0    X      PIX?  0-7           0              0000:3d:00.0\n"
              "GPU1    PIX?   X     0-7           0              0000:3e:00.0\n"
              "\n"
              "Legend:\n"
              "  X    = the GPU itself\n"
              "  PIX  = both GPUs below one PCIe switch\n"
              "  PXB  = through several PCIe switches, without a host bridge\n"
              "  PHB  = through a PCIe host bridge (the CPU's root complex)\n"
              "  NODE = across PCIe host bridges within one NUMA node\n"
              "  SYS  = across NUMA nodes (the link between the CPU sockets)\n"
              "  ?    = the ACS state of a switch downstream port on the path could not be read\n");
    // Control 0x1d on the first GPU's downstream port marks the pair with "*", adds the
    // --disable-acs hint, and drops the "?" line because every state is readable.
    const ConnectionMatrix redirected = connectionMatrix({gpu("0000:3d:00.0", "0000:3c:00.0", 0x1d),
                                                          gpu("0000:3e:00.0", "0000:3c:08.0", 0x00)});
    const std::string text = renderMatrix(redirected);
    EXPECT_NE(text.find("GPU0    X      PIX*"), std::string::npos);
    EXPECT_NE(text.find("gputuner --disable-acs"), std::string::npos);
    EXPECT_EQ(text.find("  ?"), std::string::npos);

    // Two GPUs give one pair. ports_between runs up from the first GPU's downstream port through
    // the shared upstream port and down to the second GPU's port; only the port with redirect set
    // is listed in acs_redirect_ports.
    const auto pairs = connectionsJson(redirected);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].dump(), R"({"gpus":[0,1],"pci_bus_ids":["0000:3d:00.0","0000:3e:00.0"],"type":"PIX",)"
                               R"("ports_between":["0000:3c:00.0","0000:3b:00.0","0000:3c:08.0"],)"
                               R"("acs_redirect":true,"acs_redirect_ports":["0000:3c:00.0"]})");
}

}  // namespace
