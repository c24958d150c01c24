/*
 * Writes the plain-text reports of a host bandwidth run and of a GPU pair run from a finished
 * XferResult. print_bandwidth prints one line per judged figure. print_pairs first gathers the
 * devices that occur in any pair, then lays out every table through print_matrix, which asks a
 * per-table callback for each off-diagonal cell. Bus IDs are read from r.identity, so the record
 * should carry its identities before either entry point runs. Both entry points open with the
 * modelled note from print_source.
 */
#include "bandwidth_report.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

std::string bus_id(const XferResult& r, int device)
{
    auto it = r.identity.find(device);
    // A device with no identity entry and one whose runtime gave no bus ID both print as
    // "unknown".
    return it == r.identity.end() || it->second.bus_id.empty() ? "unknown" : it->second.bus_id;
}

void print_source(std::FILE* out, const XferResult& r)
{
    if (r.modelled)
        std::fprintf(out, "Figures modelled on this host's PCIe links by the emulated platform, not measured on GPUs.\n");
}

const char* direction_label(const std::string& direction)
{
    // Any other direction, such as "bidirectional", prints as BID.
    return direction == "h2d" ? "H2D" : direction == "d2h" ? "D2H" : "BID";
}

// The devices of the pairs, in the order they were measured.
std::vector<int> pair_devices(const XferResult& r)
{
    // Devices come in order of first appearance with duplicates dropped: pairs (0,1), (1,0), (0,2)
    // give 0, 1, 2.
    std::vector<int> devices;
    for (const XferPair& p : r.pairs)
        for (int d : {p.figure.src, p.figure.dst})
            if (std::find(devices.begin(), devices.end(), d) == devices.end())
                devices.push_back(d);
    return devices;
}

const XferPair* find_pair(const XferResult& r, int src, int dst)
{
    // The match is by ordered pair, so (0,1) and (1,0) are separate cells; the result is null when
    // the pair was not measured.
    for (const XferPair& p : r.pairs)
        if (p.figure.src == src && p.figure.dst == dst)
            return &p;
    return nullptr;
}

void print_matrix(std::FILE* out, const XferResult& r, const std::vector<int>& devices, const char* title,
                  const std::function<std::string(const XferPair&)>& cell)
{
    // The corner cell is 16 wide to line up with each row label, since "%2d %-13s" is 2 + 1 + 13
    // characters.
    std::fprintf(out, "\n%s\n%-16s", title, "src \\ dst");
    for (int d : devices)
        std::fprintf(out, " %8d", d);
    std::fprintf(out, "\n");
    for (int src : devices) {
        std::fprintf(out, "%2d %-13s", src, bus_id(r, src).c_str());
        for (int dst : devices) {
            const XferPair* p = find_pair(r, src, dst);
            // The diagonal is always X and the callback is never called for it; an unmeasured pair
            // shows "-".
            std::fprintf(out, " %8s", src == dst ? "X" : p ? cell(*p).c_str() : "-");
        }
        std::fprintf(out, "\n");
    }
}

std::string number(double value)
{
    char text[32];
    // Two decimals, so 25.0 gives "25.00".
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

}  // namespace

void print_bandwidth(std::FILE* out, const XferResult& r)
{
    print_source(out, r);
    // An unset memory kind is labelled pinned, and unset samples show as 0.
    std::fprintf(out, "\nBandwidth Results (GB/s, %s host memory, median min max of %d samples):\n",
                 r.memory.value_or("pinned").c_str(), r.samples.value_or(0));
    for (const XferBandwidth& b : r.bandwidth) {
        const BandwidthFigure& f = b.figure;
        // The figures print in median, min, max order. Any status but Ok adds the BELOW MINIMUM
        // mark, and judge_bandwidth sets such a status only for a median below the minimum.
        std::fprintf(out, "%s Transfer Size=%-10lld(byte)  Device=%d (%s) Bandwidth(GB/s): %8.2f %8.2f %8.2f%s\n",
                     direction_label(f.direction), static_cast<long long>(f.size), f.device, bus_id(r, f.device).c_str(),
                     f.gbps.median, f.gbps.min, f.gbps.max, b.status == report::Status::Ok ? "" : "  BELOW MINIMUM");
    }
    std::fprintf(out, "\n");
}

void print_pairs(std::FILE* out, const XferResult& r)
{
    print_source(out, r);
    const std::vector<int> devices = pair_devices(r);
    std::fprintf(out, "\nGPU-to-GPU Results (bandwidth with %lld-byte copies, latency with %lld-byte copies, median of %d samples):\n",
                 static_cast<long long>(r.pair_size.value_or(0)), static_cast<long long>(kPairLatencyBytes),
                 r.samples.value_or(0));
    print_matrix(out, r, devices, "Connection (* ACS redirects the pair to the root port, ? ACS state unknown):",
                 [](const XferPair& p) {
                     // The cell is "?" when the connection is unknown. Otherwise it is the
                     // connection followed by "?" when the ACS state is unknown, or "*" when ACS
                     // redirects, e.g. "PXB*".
                     if (!p.topology.connection)
                         return std::string("?");
                     std::string text = *p.topology.connection;
                     if (!p.topology.acs_redirect)
                         return text + "?";
                     return *p.topology.acs_redirect ? text + "*" : text;
                 });
    struct Table {
        const char* title;
        bool peer;
        int what;  // 0 bandwidth, 1 bidirectional, 2 latency
    };
    const Table tables[] = {
        {"Unidirectional bandwidth, peer access on (GB/s):", true, 0},
        {"Unidirectional bandwidth, peer access off (GB/s):", false, 0},
        {"Bidirectional bandwidth, peer access on (GB/s):", true, 1},
        {"Bidirectional bandwidth, peer access off (GB/s):", false, 1},
        {"Latency, peer access on (us):", true, 2},
        {"Latency, peer access off (us):", false, 2},
    };
    for (const Table& t : tables)
        print_matrix(out, r, devices, t.title, [&t](const XferPair& p) -> std::string {
            const PairWay& w = t.peer ? p.figure.peer : p.figure.staged;
            if (!w.measured)
                return "n/a";
            // what 0, 1 and 2 pick the median of bandwidth, bidirectional bandwidth and latency,
            // from the peer way or the staged way as t.peer says.
            return number(t.what == 0 ? w.gbps.median : t.what == 1 ? w.bidirectional_gbps.median : w.latency_us.median);
        });
    print_matrix(out, r, devices, "Data check:", [](const XferPair& p) { return p.figure.data_ok ? "PASS" : "FAIL"; });
    // Only the zero value of this count matters: it puts one blank line before the first failure
    // line.
    int failed = 0;
    for (const XferPair& p : r.pairs)
        if (!p.figure.data_ok) {
            std::fprintf(out, "%sFAIL: GPU %d (%s) to GPU %d (%s) returned wrong data\n", failed ? "" : "\n", p.figure.src,
                         bus_id(r, p.figure.src).c_str(), p.figure.dst, bus_id(r, p.figure.dst).c_str());
            ++failed;
        } else if (p.status != report::Status::Ok) {
            const PairWay& w = p.figure.peer.measured ? p.figure.peer : p.figure.staged;
            std::fprintf(out, "%sBELOW MINIMUM: GPU %d (%s) to GPU %d (%s) %.2f GB/s\n", failed ? "" : "\n",
                         p.figure.src, bus_id(r, p.figure.src).c_str(), p.figure.dst, bus_id(r, p.figure.dst).c_str(),
                         w.gbps.median);
            ++failed;
        }
    std::fprintf(out, "\n");
}
