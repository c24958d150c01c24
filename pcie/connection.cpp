/*
 * Classifies a pair of GPU places into a Connection and lists the ports their traffic crosses.
 * classify first compares bus IDs, then host bridges, then the shared prefix of the two port
 * chains, which run from the root port down. It builds the ordered list of crossed ports and
 * passes it to judgeAcs, which sets acsRedirect from the switch downstream ports alone.
 */
#include "connection.h"

namespace pcie {

const char* connectionName(Connection type) {
    switch (type) {
    case Connection::Self: return "X";
    case Connection::Pix: return "PIX";
    case Connection::Pxb: return "PXB";
    case Connection::Phb: return "PHB";
    case Connection::Node: return "NODE";
    case Connection::Sys: return "SYS";
    }
    // Reached only for a value outside the enum.
    return "SYS";
}

namespace {

void judgeAcs(const std::vector<const Port*>& crossed, PairPath& out) {
    bool unknown = false;
    for (const Port* port : crossed) {
        if (port->type != PortType::SwitchDownstream) continue;
        // A downstream port counts as unknown when its ACS presence is null, or when ACS is
        // present but its control register was not read. A port with no ACS neither redirects nor
        // is unknown.
        if (!port->hasAcs || (*port->hasAcs && !port->acsControl)) {
            unknown = true;
        } else if (*port->hasAcs && (*port->acsControl & (kAcsRequestRedirect | kAcsCompletionRedirect))) {
            out.redirectingPorts.push_back(port->busId);
        }
    }
    // A single redirecting port gives true even when others are unknown. The value is false only
    // when every downstream port crossed is known, including when none is crossed; otherwise it
    // stays null.
    if (!out.redirectingPorts.empty())
        out.acsRedirect = true;
    else if (!unknown)
        out.acsRedirect = false;
}

}  // namespace

PairPath classify(const GpuPlace& a, const GpuPlace& b) {
    PairPath out;
    if (a.busId == b.busId) {
        out.type = Connection::Self;
        out.acsRedirect = false;
        return out;
    }
    if (a.hostBridge != b.hostBridge) {
        out.type = a.numaNode && b.numaNode && *a.numaNode == *b.numaNode ? Connection::Node : Connection::Sys;
        // The ports up to each root complex still carry the traffic and can redirect it.
        std::vector<const Port*> crossed;
        for (auto it = a.ports.rbegin(); it != a.ports.rend(); ++it) crossed.push_back(&*it);
        for (const Port& p : b.ports) crossed.push_back(&p);
        for (const Port* p : crossed) out.portsBetween.push_back(p->busId);
        judgeAcs(crossed, out);
        return out;
    }
    // The deepest port both paths share.
    size_t common = 0;
    // The ports are listed root port first, so the shared part of the two paths is their common
    // prefix.
    while (common < a.ports.size() && common < b.ports.size() && a.ports[common].busId == b.ports[common].busId)
        ++common;
    std::vector<const Port*> crossed;
    for (size_t i = a.ports.size(); i > common; --i) crossed.push_back(&a.ports[i - 1]);
    // The deepest shared port is listed once, between the two branches. For example, a [R, U, D1]
    // and b [R, U, D2] give common = 2 and crossed D1, U, D2.
    if (common > 0) crossed.push_back(&a.ports[common - 1]);
    for (size_t i = common; i < b.ports.size(); ++i) crossed.push_back(&b.ports[i]);
    for (const Port* p : crossed) out.portsBetween.push_back(p->busId);

    // The same host bridge with no shared port, or with a root port as the deepest shared one,
    // means the traffic passes the host bridge.
    if (common == 0 || a.ports[common - 1].type == PortType::RootPort) {
        out.type = Connection::Phb;
    } else {
        // Each switch crossed shows its upstream port; a bridge of another kind counts as one too.
        int bridges = 0;
        for (const Port* p : crossed)
            if (p->type == PortType::SwitchUpstream || p->type == PortType::Other) ++bridges;
        // In the example above, only U counts, which gives PIX; a second switch's upstream port on
        // either branch gives PXB.
        out.type = bridges <= 1 ? Connection::Pix : Connection::Pxb;
    }
    judgeAcs(crossed, out);
    return out;
}

}  // namespace pcie
