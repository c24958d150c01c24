/*
 * Holds the register table and the field table declared in fields.h, and the arithmetic that pulls
 * a field out of a register value. registerOf indexes kRegisters by the Reg value, so the rows
 * must stay in Reg's order; findField searches by name in table order; fieldCode masks and then
 * shifts down by the mask's lowest set bit, while fieldBits only masks.
 */
#include "fields.h"

namespace {

const Register kRegisters[] = {
    {Reg::ExpCaps, "CAP_EXP.l", 4, "CAP_EXP.l"},
    {Reg::DevCap, "CAP_EXP+4.w", 2, "CAP_EXP+4.w"},
    {Reg::DevCtl, "CAP_EXP+8.w", 2, "CAP_EXP+8.w"},
    {Reg::LinkCap, "CAP_EXP+0c.l", 4, "CAP_EXP+0c.l"},
    {Reg::LinkStatus, "CAP_EXP+12.w", 2, "CAP_EXP+12.w"},
    {Reg::DevCtl2, "CAP_EXP+0x28.w", 2, "CAP_EXP+0X28.b"},
    {Reg::AcsCap, "ecap_acs+4.b", 1, "ecap_acs+4.b"},
    {Reg::AcsCtl, "ecap_acs+6.b", 1, "ecap_acs+6.b"},
};

// Roles list the port type digits that carry the field as a setting ('0' GPU, '4' root, '5' up,
// '6' down). Example: DevCtl 0x2030 gives mps code (0x20 >> 5) 1, 256 bytes, and mrrs code (0x2000
// >> 12) 2, 512 bytes.
const Field kFields[] = {
    // Settings, in the order a profile line lists them.
    {"mps", "MaxPayload", Reg::DevCtl, 0x00e0, Kind::Bytes, "0456"},
    {"mrrs", "MaxReadReq", Reg::DevCtl, 0x7000, Kind::Bytes, "0456"},
    {"relaxed_ordering", "RlxdOrd", Reg::DevCtl, 0x0010, Kind::Flag, "0456"},
    {"ext_tag", "ExtTag", Reg::DevCtl, 0x0100, Kind::Flag, "0456"},
    {"no_snoop", "NoSnoop", Reg::DevCtl, 0x0800, Kind::Flag, "0456"},
    {"cto_disable", "Completion Timeout Disable", Reg::DevCtl2, 0x0010, Kind::Flag, "0"},
    {"acs_ctl", "ACS control", Reg::AcsCtl, 0x00ff, Kind::Hex, "6"},
    // Read-only fields.
    {"port_type", "Device/Port Type", Reg::ExpCaps, 0x00f00000, Kind::Number, ""},
    {"mps_supported", "MaxPayload supported", Reg::DevCap, 0x0007, Kind::Bytes, ""},
    {"ext_tag_supported", "ExtTag supported", Reg::DevCap, 0x0020, Kind::Flag, ""},
    {"link_speed_cap", "Link speed capability", Reg::LinkCap, 0x000f, Kind::Speed, ""},
    {"link_width_cap", "Link width capability", Reg::LinkCap, 0x03f0, Kind::Number, ""},
    {"link_speed", "Link speed", Reg::LinkStatus, 0x000f, Kind::Speed, ""},
    {"link_width", "Link width", Reg::LinkStatus, 0x03f0, Kind::Number, ""},
    {"acs_cap", "ACS capability", Reg::AcsCap, 0x00ff, Kind::Hex, ""},
};

}  // namespace

const Register& registerOf(Reg reg) { return kRegisters[static_cast<int>(reg)]; }

const Field* fieldTable(size_t* count) {
    *count = sizeof kFields / sizeof kFields[0];
    return kFields;
}

const Field* findField(const std::string& name) {
    for (const Field& f : kFields)
        if (name == f.name) return &f;
    return nullptr;
}

// Counts trailing zero bits, stopping at 62, so a zero mask gives 62: 0x03f0 gives 4, 0x00f00000
// gives 20.
int shiftOf(long mask) {
    int shift = 0;
    while (shift < 62 && !((mask >> shift) & 1)) ++shift;
    return shift;
}

long fieldCode(const Field& f, long registerValue) { return (registerValue & f.mask) >> shiftOf(f.mask); }

long fieldBits(const Field& f, long registerValue) { return registerValue & f.mask; }

bool carries(const Field& f, char role) { return role && std::string(f.roles).find(role) != std::string::npos; }
