// The host model of the emulated GPUs (see sim_host.h for the model itself).
#include "sim_host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pcie/connection.h"
#include "pcie/sysfs_reader.h"

namespace {

// Width and speed taken for a link the host does not show: a GPU's usual x16 at 16GT/s.
constexpr double kUnknownLinkGBps = 16 * 16.0 * 128 / 130 / 8 * kPacketEfficiency;

// An unknown encoding gives 0, which sim_link_gbps treats as an unknown link. Otherwise GT/s times
// the line-code efficiency, divided by 8 bits, gives GB/s per lane: 16 GT/s with 128b/130b gives
// about 1.97.
double lane_gbps(int encoding)
{
    const std::optional<double> gts = pcie::speedGTs(encoding);
    if (!gts)
        return 0;
    // Line code: 8b/10b up to 5GT/s, 128b/130b from 8GT/s.
    return *gts * (encoding <= 2 ? 8.0 / 10 : 128.0 / 130) / 8;
}

// A link with an unknown speed or width is taken at the x16 default.
double link_or_default(const pcie::Link& link)
{
    return sim_link_gbps(link).value_or(kUnknownLinkGBps);
}

// The slowest link from the GPU up to its root port.
double chain_gbps(const pcie::GpuPlace& place)
{
    // Starts from the GPU's own link and lowers it to each upstream port's link.
    double gbps = link_or_default(place.link);
    for (const pcie::Port& port : place.ports)
        gbps = std::min(gbps, link_or_default(port.link));
    return gbps;
}

// Returns nullptr for a port found under neither GPU; its link is then left out of the minimum.
const pcie::Port* find_port(const pcie::GpuPlace& a, const pcie::GpuPlace& b, const std::string& bus_id)
{
    for (const pcie::GpuPlace* place : {&a, &b})
        for (const pcie::Port& port : place->ports)
            if (port.busId == bus_id)
                return &port;
    return nullptr;
}

SimPathModel host_path(const pcie::GpuPlace& place)
{
    // Each port between the GPU and its root adds one hop, so two ports give kHostLatencyNs + 2 *
    // kHopNs.
    return {chain_gbps(place), kHostLatencyNs + kHopNs * static_cast<double>(place.ports.size())};
}

SimPathModel peer_path(const pcie::GpuPlace& a, const pcie::GpuPlace& b)
{
    const pcie::PairPath path = pcie::classify(a, b);
    // An unknown ACS state counts as not redirected.
    const bool redirected = path.acsRedirect.value_or(false);
    double gbps = std::min(link_or_default(a.link), link_or_default(b.link));
    double hops = 0;
    if (redirected) {
        // Up a's whole chain to the root complex and down b's.
        gbps = std::min(chain_gbps(a), chain_gbps(b));
        hops = static_cast<double>(a.ports.size() + b.ports.size());
    } else {
        for (const std::string& bus_id : path.portsBetween)
            if (const pcie::Port* port = find_port(a, b, bus_id))
                gbps = std::min(gbps, link_or_default(port->link));
        hops = static_cast<double>(path.portsBetween.size());
    }
    double latency = kHostLatencyNs + kHopNs * hops;
    // Bandwidth is scaled by connection type; other types keep a factor of 1.
    double factor = 1;
    switch (path.type) {
    case pcie::Connection::Phb: factor = kPhbFactor; break;
    case pcie::Connection::Node: factor = kNodeFactor; break;
    case pcie::Connection::Sys: factor = kSysFactor; latency += kSocketNs; break;
    default: break;
    }
    // Redirected traffic never gets a factor above kPhbFactor.
    if (redirected)
        factor = std::min(factor, kPhbFactor);
    // The root-complex latency is added once, for a redirected path or a path that crosses a root
    // complex.
    if (redirected || path.type == pcie::Connection::Phb || path.type == pcie::Connection::Node ||
        path.type == pcie::Connection::Sys)
        latency += kRootComplexNs;
    return {gbps * factor, latency};
}

[[noreturn]] void bad_host(const std::string& value, const char* why)
{
    std::fprintf(stderr, "emulated GPU platform: bad value '%s' of QUELVAN_SIM_HOST: %s\n", value.c_str(), why);
    std::exit(2);
}

// "none" gives no model, and "auto" or an empty value reads /sys. GPUs whose place cannot be read
// are skipped. Finding none returns nullptr in automatic mode but exits for an explicit sysfs
// root.
SimHostModel* load_model()
{
    const char* env = std::getenv("QUELVAN_SIM_HOST");
    const std::string value = env ? env : "auto";
    if (value == "none")
        return nullptr;
    const bool automatic = value == "auto" || value.empty();
    pcie::Sysfs sysfs{automatic ? "/sys" : value};
    std::vector<pcie::GpuPlace> places;
    for (const std::string& bus_id : pcie::listGpus(sysfs, pcie::quelvanVendorId())) {
        std::optional<pcie::GpuPlace> place = pcie::readPlace(sysfs, bus_id);
        if (place)
            places.push_back(*place);
    }
    if (places.empty()) {
        if (automatic)
            return nullptr;
        bad_host(value, "no Quelvan GPU found below that sysfs root");
    }
    return new SimHostModel(sim_model_host(places));
}

}  // namespace

std::optional<double> sim_link_gbps(const pcie::Link& link)
{
    // Returns nullopt for a missing speed, a missing or non-positive width, or an unknown
    // encoding.
    if (!link.speed || !link.width || *link.width <= 0 || lane_gbps(*link.speed) == 0)
        return std::nullopt;
    return lane_gbps(*link.speed) * *link.width * kPacketEfficiency;
}

SimHostModel sim_model_host(const std::vector<pcie::GpuPlace>& places)
{
    SimHostModel m;
    const size_t n = places.size();
    // An n by n table, including the diagonal.
    m.pairs.assign(n, std::vector<SimPeerModel>(n));
    for (const pcie::GpuPlace& place : places) {
        // The order of places sets the GPU indices, and the size of bus_ids sets the GPU count in
        // config().
        m.bus_ids.push_back(place.busId);
        m.numa_nodes.push_back(place.numaNode.value_or(-1));
        m.host.push_back(host_path(place));
    }
    for (size_t a = 0; a < n; ++a) {
        for (size_t b = 0; b < n; ++b) {
            // One copy after the other: the times add up.
            SimPathModel staged{m.host[a].gbps * m.host[b].gbps / (m.host[a].gbps + m.host[b].gbps),
                                m.host[a].latency_ns + m.host[b].latency_ns};
            // A copy within one GPU uses its host bandwidth with only the base latency.
            m.pairs[a][b] = {a == b ? SimPathModel{m.host[a].gbps, kHostLatencyNs} : peer_path(places[a], places[b]),
                             staged};
        }
    }
    return m;
}

double sim_path_ns(const SimPathModel& path, size_t bytes)
{
    // One GB/s is one byte per nanosecond, so 1e6 bytes at 20 GB/s take 50000 ns plus the latency.
    return path.latency_ns + static_cast<double>(bytes) / path.gbps;
}

const SimHostModel* sim_host_model()
{
    // Loaded once at the first call, with thread-safe static initialisation.
    static const SimHostModel* model = load_model();
    return model;
}
