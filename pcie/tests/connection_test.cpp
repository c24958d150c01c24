#include "pcie/connection.h"

#include <gtest/gtest.h>

#include "pcie/config_space.h"

namespace pcie {
namespace {

Port port(const std::string& busId, PortType type, std::optional<uint16_t> acs = std::nullopt) {
    Port p;
    p.busId = busId;
    p.type = type;
    p.hasAcs = acs.has_value();
    p.acsControl = acs;
    return p;
}

GpuPlace place(const std::string& busId, const std::string& bridge, std::vector<Port> ports,
               std::optional<int> numa = 0) {
    GpuPlace g;
    g.busId = busId;
    g.hostBridge = bridge;
    g.ports = std::move(ports);
    g.numaNode = numa;
    return g;
}

const auto RP = PortType::RootPort;
const auto UP = PortType::SwitchUpstream;
const auto DOWN = PortType::SwitchDownstream;

TEST(Classify, ConnectionTypes) {
    const Port root = port("0000:3a:00.0", RP), up = port("0000:3b:00.0", UP);
    const Port downA = port("0000:3c:00.0", DOWN), downB = port("0000:3c:08.0", DOWN);
    // A second switch below downA.
    const Port up2 = port("0000:3d:00.0", UP), down2 = port("0000:3e:00.0", DOWN);
    const GpuPlace a = place("0000:40:00.0", "pci0000:3a", {root, up, downA});
    struct Case {
        const char* name;
        GpuPlace b;
        Connection type;
        std::vector<std::string> between;
    };
    const Case cases[] = {
        {"same GPU", a, Connection::Self, {}},
        {"one switch", place("0000:41:00.0", "pci0000:3a", {root, up, downB}), Connection::Pix,
         {"0000:3c:00.0", "0000:3b:00.0", "0000:3c:08.0"}},
        {"functions below one downstream port", place("0000:40:00.1", "pci0000:3a", {root, up, downA}),
         Connection::Pix, {"0000:3c:00.0"}},
        {"two switch levels", place("0000:42:00.0", "pci0000:3a", {root, up, downB, up2, down2}), Connection::Pxb,
         {"0000:3c:00.0", "0000:3b:00.0", "0000:3c:08.0", "0000:3d:00.0", "0000:3e:00.0"}},
        {"other root port, same host bridge", place("0000:61:00.0", "pci0000:3a", {port("0000:3a:02.0", RP)}),
         Connection::Phb, {"0000:3c:00.0", "0000:3b:00.0", "0000:3a:00.0", "0000:3a:02.0"}},
        {"directly on the same root port", place("0000:3b:00.1", "pci0000:3a", {root}), Connection::Phb,
         {"0000:3c:00.0", "0000:3b:00.0", "0000:3a:00.0"}},
        {"other host bridge, same node", place("0000:61:00.0", "pci0000:5d", {port("0000:5d:00.0", RP)}, 0),
         Connection::Node, {"0000:3c:00.0", "0000:3b:00.0", "0000:3a:00.0", "0000:5d:00.0"}},
        {"other node", place("0000:61:00.0", "pci0000:5d", {port("0000:5d:00.0", RP)}, 1), Connection::Sys,
         {"0000:3c:00.0", "0000:3b:00.0", "0000:3a:00.0", "0000:5d:00.0"}},
        {"other host bridge, node unknown", place("0000:61:00.0", "pci0000:5d", {port("0000:5d:00.0", RP)}, {}),
         Connection::Sys, {"0000:3c:00.0", "0000:3b:00.0", "0000:3a:00.0", "0000:5d:00.0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PairPath ab = classify(a, c.b);
        EXPECT_EQ(connectionName(ab.type), std::string(connectionName(c.type)));
        EXPECT_EQ(ab.portsBetween, c.between);
        // The same type seen from the other GPU, the ports in the other order.
        const PairPath ba = classify(c.b, a);
        EXPECT_EQ(ba.type, c.type);
        EXPECT_EQ(ba.portsBetween, std::vector<std::string>(c.between.rbegin(), c.between.rend()));
    }
    // Both NUMA nodes unknown is not the same node either.
    GpuPlace x = a, y = place("0000:61:00.0", "pci0000:5d", {port("0000:5d:00.0", RP)}, {});
    x.numaNode.reset();
    EXPECT_EQ(classify(x, y).type, Connection::Sys);
}

TEST(Classify, AcsRedirectOnTheDownstreamPortsCrossed) {
    const Port root = port("0000:3a:00.0", RP, 0x1d);  // a root port's ACS does not count here
    const Port up = port("0000:3b:00.0", UP);
    struct Case {
        const char* name;
        std::optional<uint16_t> acsA, acsB, acsOther;
        std::optional<bool> redirect;
        std::vector<std::string> redirecting;
    };
    const Case cases[] = {
        {"no ACS redirect", 0x11, 0x00, 0x1d, false, {}},  // source validation, upstream forwarding
        {"request redirect on a's port", 0x04, 0x00, 0x00, true, {"0000:3c:00.0"}},
        {"completion redirect on b's port", 0x00, 0x08, 0x00, true, {"0000:3c:08.0"}},
        {"both, as the demo host sets them", 0x1d, 0x1d, 0x00, true, {"0000:3c:00.0", "0000:3c:08.0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GpuPlace a = place("0000:40:00.0", "pci0000:3a", {root, up, port("0000:3c:00.0", DOWN, c.acsA)});
        const GpuPlace b = place("0000:41:00.0", "pci0000:3a", {root, up, port("0000:3c:08.0", DOWN, c.acsB)});
        const GpuPlace other = place("0000:42:00.0", "pci0000:3a", {root, up, port("0000:3c:10.0", DOWN, c.acsOther)});
        const PairPath ab = classify(a, b);
        EXPECT_EQ(ab.acsRedirect, c.redirect);
        EXPECT_EQ(ab.redirectingPorts, c.redirecting);
        EXPECT_EQ(ab.type, Connection::Pix);
        // A pair through other ports is judged by those alone.
        if (c.acsA == uint16_t{0} && c.acsOther == uint16_t{0}) {
            EXPECT_EQ(classify(a, other).acsRedirect, false);
        }
    }
    // A downstream port whose ACS state could not be read leaves the answer unknown, unless
    // another port on the path is known to redirect.
    Port unknown = port("0000:3c:00.0", DOWN);
    unknown.hasAcs.reset();
    const GpuPlace a = place("0000:40:00.0", "pci0000:3a", {root, up, unknown});
    EXPECT_EQ(classify(a, place("0000:41:00.0", "pci0000:3a", {root, up, port("0000:3c:08.0", DOWN)})).acsRedirect,
              std::nullopt);
    EXPECT_EQ(classify(a, place("0000:41:00.0", "pci0000:3a", {root, up, port("0000:3c:08.0", DOWN, 0x04)})).acsRedirect,
              true);
}

// Config space as sysfs hands it out, built by hand: header, PCI Express capability at 0x50,
// ACS at 0x100.
std::vector<uint8_t> config(int deviceType, uint16_t acsCtl) {
    std::vector<uint8_t> c(4096, 0);
    c[0] = 0x5c, c[1] = 0x7a, c[6] = 0x10, c[0x34] = 0x50;
    c[0x50] = 0x10, c[0x52] = static_cast<uint8_t>(0x02 | (deviceType << 4));
    c[0x5c] = 0x04, c[0x5d] = 0x01;  // 16GT/s x16
    c[0x62] = 0x01 | (8 << 4);                              // 2.5GT/s x8
    c[0x100] = 0x0d, c[0x102] = 0x01, c[0x106] = static_cast<uint8_t>(acsCtl);
    return c;
}

TEST(DecodeConfig, PortTypeLinkAndAcs) {
    const auto c = config(6, 0x1d);
    const ConfigFacts f = decodeConfig(c.data(), c.size());
    EXPECT_EQ(f.vendor, 0x7a5c);
    EXPECT_EQ(f.deviceType, 6);
    EXPECT_EQ(f.link.capSpeed, 4);
    EXPECT_EQ(f.link.capWidth, 16);
    EXPECT_EQ(f.link.speed, 1);
    EXPECT_EQ(f.link.width, 8);
    EXPECT_EQ(f.hasAcs, true);
    EXPECT_EQ(f.acsControl, 0x1d);
}

TEST(DecodeConfig, ShortLoopingAndDeadConfigSpace) {
    auto c = config(4, 0);
    // An unprivileged reader gets 64 bytes: nothing beyond the header is known.
    ConfigFacts f = decodeConfig(c.data(), 64);
    EXPECT_EQ(f.vendor, 0x7a5c);
    EXPECT_FALSE(f.deviceType);
    EXPECT_FALSE(f.hasAcs);
    // 256 bytes: the capability, but the extended space is cut off.
    f = decodeConfig(c.data(), 256);
    EXPECT_EQ(f.deviceType, 4);
    EXPECT_FALSE(f.hasAcs);
    // Capability lists that point at themselves end.
    c[0x100] = 0x01, c[0x102] = 0x01, c[0x103] = 0x10;  // extended: next = 0x100
    f = decodeConfig(c.data(), c.size());
    EXPECT_EQ(f.deviceType, 4);
    EXPECT_EQ(f.hasAcs, false);
    c[0x50] = 0x01, c[0x51] = 0x50;  // legacy: not PCI Express, next = itself
    f = decodeConfig(c.data(), c.size());
    EXPECT_FALSE(f.deviceType);
    // A function gone from the bus reads all ones.
    const std::vector<uint8_t> dead(4096, 0xff);
    f = decodeConfig(dead.data(), dead.size());
    EXPECT_FALSE(f.vendor);
    EXPECT_FALSE(f.hasAcs);
}

}  // namespace
}  // namespace pcie
