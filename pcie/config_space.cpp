#include "config_space.h"

namespace pcie {
namespace {

constexpr uint8_t kCapExpress = 0x10;
constexpr uint16_t kExtCapAcs = 0x000d;
constexpr size_t kExtStart = 0x100;

struct Bytes {
    const uint8_t* data;
    size_t size;
    std::optional<uint32_t> get(size_t offset, int width) const {
        if (offset > size || size - offset < static_cast<size_t>(width)) return std::nullopt;
        uint32_t v = 0;
        for (int i = width - 1; i >= 0; --i) v = (v << 8) | data[offset + i];
        return v;
    }
};

// Offset of the PCI Express capability in the legacy list, nothing when it is absent or the
// list lies beyond the bytes given.
std::optional<size_t> findExpressCap(const Bytes& c) {
    const auto status = c.get(0x06, 2);
    if (!status || !(*status & 0x10)) return std::nullopt;
    auto ptr = c.get(0x34, 1);
    // At most 48 capabilities fit between 0x40 and 0x100; a longer walk is a loop.
    for (int hops = 0; ptr && *ptr >= 0x40 && hops < 48; ++hops) {
        const size_t at = *ptr & 0xfc;
        const auto id = c.get(at, 1);
        if (!id) return std::nullopt;
        if (*id == kCapExpress) return at;
        ptr = c.get(at + 1, 1);
    }
    return std::nullopt;
}

}  // namespace

PortType portTypeOf(int deviceType) {
    switch (deviceType) {
    case 4: return PortType::RootPort;
    case 5: return PortType::SwitchUpstream;
    case 6: return PortType::SwitchDownstream;
    default: return PortType::Other;
    }
}

ConfigFacts decodeConfig(const uint8_t* bytes, size_t size) {
    ConfigFacts f;
    const Bytes c{bytes, size};
    const auto vendor = c.get(0, 2);
    if (!vendor || *vendor == 0xffff) return f;
    f.vendor = static_cast<uint16_t>(*vendor);
    const auto exp = findExpressCap(c);
    if (!exp) {
        // Without the capability there are no extended capabilities either; whether it is
        // absent or only cut off depends on how much was given.
        if (size >= kExtStart) f.hasAcs = false;
        return f;
    }
    if (const auto flags = c.get(*exp + 0x02, 2)) f.deviceType = static_cast<int>((*flags >> 4) & 0xf);
    if (const auto cap = c.get(*exp + 0x0c, 4)) {
        f.link.capSpeed = static_cast<int>(*cap & 0xf);
        f.link.capWidth = static_cast<int>((*cap >> 4) & 0x3f);
    }
    if (const auto status = c.get(*exp + 0x12, 2)) {
        f.link.speed = static_cast<int>(*status & 0xf);
        f.link.width = static_cast<int>((*status >> 4) & 0x3f);
    }
    if (size < kExtStart + 4) return f;
    f.hasAcs = false;
    size_t at = kExtStart;
    // Each extended capability takes at least 4 bytes of the 3840 above 0x100.
    for (int hops = 0; hops < 960; ++hops) {
        const auto header = c.get(at, 4);
        if (!header || *header == 0 || *header == 0xffffffff) break;
        if ((*header & 0xffff) == kExtCapAcs) {
            f.hasAcs = true;
            if (const auto ctl = c.get(at + 6, 2)) f.acsControl = static_cast<uint16_t>(*ctl);
            break;
        }
        const size_t next = (*header >> 20) & 0xffc;
        if (next < kExtStart) break;
        at = next;
    }
    return f;
}

}  // namespace pcie
