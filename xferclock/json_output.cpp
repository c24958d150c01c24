/*
 * Builds the XferResult record and turns it into the --json document. collect_results starts a
 * latency record from the flat latency arrays. judge_bandwidth and judge_pairs append figures to a
 * record the caller has already set up. Each added entry is judged Ok or Critical and folded into
 * the record's status with report::worse. xferclock_document then writes every field in a fixed
 * key order, with unset optionals as null. It looks GPU indices and bus IDs up in r.identity, so
 * identities must be filled in before it is called.
 */
#include "json_output.h"

XferResult collect_results(const std::vector<int>& devices, const std::vector<int64_t>& sizes, int repeats,
                           const std::vector<float>& host_latency, const std::vector<float>& gpu_latency, int mode,
                           std::optional<double> max_latency_us)
{
    XferResult r;
    // Mode 1 is device to host; any other value counts as host to device.
    r.direction = mode == 1 ? "d2h" : "h2d";
    r.repeats = repeats;
    r.max_latency_us = max_latency_us;
    // With no device or no size the loops below add nothing, so the record holds only this status
    // and the error.
    r.status = devices.empty() || sizes.empty() ? report::Status::Unknown : report::Status::Ok;
    if (devices.empty())
        r.error = "no GPU found";
    else if (sizes.empty())
        r.error = "nothing was measured: no transfer size between --start and --end";
    for (size_t s = 0; s < sizes.size(); ++s) {
        for (size_t d = 0; d < devices.size(); ++d) {
            // The arrays are device-major, one block of sizes per device: with 3 sizes, device
            // slot 1 and size slot 2 read index 1*3+2 = 5. Both arrays need devices*sizes entries,
            // while the records are pushed size-major.
            size_t at = d * sizes.size() + s;
            XferMeasurement m{devices[d], sizes[s], gpu_latency[at], host_latency[at], report::Status::Ok};
            // Only a latency strictly above the threshold is critical; one equal to it passes, and
            // with no threshold every entry stays Ok.
            if (max_latency_us && m.gpu_us > *max_latency_us)
                m.status = report::Status::Critical;
            r.status = report::worse(r.status, m.status);
            r.measurements.push_back(m);
        }
    }
    return r;
}

void judge_bandwidth(XferResult& r, const std::vector<BandwidthFigure>& figures)
{
    for (const BandwidthFigure& f : figures) {
        XferBandwidth b{f, report::Status::Ok};
        // Only a median strictly below the minimum is critical; with no minimum every figure stays
        // Ok.
        if (r.min_bandwidth_gbps && f.gbps.median < *r.min_bandwidth_gbps)
            b.status = report::Status::Critical;
        r.status = report::worse(r.status, b.status);
        r.bandwidth.push_back(b);
    }
}

void judge_pairs(XferResult& r, const std::vector<PairFigure>& figures,
                 const std::map<std::pair<int, int>, PairTopology>& topology)
{
    for (const PairFigure& f : figures) {
        XferPair p{f, {}, report::Status::Ok};
        // Topology is keyed by ordered pair. A pair with no entry keeps both topology fields
        // empty, and they serialize as null.
        if (auto it = topology.find({f.src, f.dst}); it != topology.end())
            p.topology = it->second;
        const PairWay& judged = f.peer.measured ? f.peer : f.staged;
        // Wrong data is critical with or without a threshold. The bandwidth test uses the peer way
        // when it was measured, else the staged way, and an unmeasured way never fails it.
        if (!f.data_ok || (r.min_bandwidth_gbps && judged.measured && judged.gbps.median < *r.min_bandwidth_gbps))
            p.status = report::Status::Critical;
        r.status = report::worse(r.status, p.status);
        r.pairs.push_back(p);
    }
}

namespace {

nlohmann::ordered_json stats(const FigureStats& s)
{
    return {{"median", s.median}, {"min", s.min}, {"max", s.max}};
}

nlohmann::ordered_json bus_id(const XferResult& r, int device)
{
    auto it = r.identity.find(device);
    // Unlike the text report's "unknown", a missing or empty bus ID becomes JSON null.
    return it == r.identity.end() || it->second.bus_id.empty() ? nlohmann::ordered_json(nullptr)
                                                                : nlohmann::ordered_json(it->second.bus_id);
}

nlohmann::ordered_json gpu_index(const XferResult& r, int device)
{
    auto it = r.identity.find(device);
    // Null both when the device has no identity entry and when its index in bus order is unknown.
    return it == r.identity.end() ? nlohmann::ordered_json(nullptr) : report::orNull(it->second.gpu);
}

nlohmann::ordered_json way(const PairWay& w)
{
    // An unmeasured way is written as null rather than as an object of zeros.
    if (!w.measured)
        return nullptr;
    return {{"bandwidth_gbps", stats(w.gbps)},
            {"bidirectional_gbps", stats(w.bidirectional_gbps)},
            {"latency_us", stats(w.latency_us)}};
}

}  // namespace

nlohmann::ordered_json xferclock_document(const XferResult& r, const std::string& version)
{
    auto doc = report::header(kXferclockSchemaVersion, "xferclock", version, r.status);
    doc["direction"] = r.direction;
    doc["repeats"] = r.repeats;
    doc["max_latency_us"] = report::orNull(r.max_latency_us);
    auto results = nlohmann::ordered_json::array();
    for (const XferMeasurement& m : r.measurements)
        results.push_back({{"device", m.device},
                           {"gpu", gpu_index(r, m.device)},
                           {"pci_bus_id", bus_id(r, m.device)},
                           {"size_bytes", m.size},
                           {"gpu_latency_us", m.gpu_us},
                           {"cpu_latency_us", m.cpu_us},
                           {"status", report::statusName(m.status)}});
    doc["results"] = results;
    doc["kind"] = r.kind;
    doc["modelled"] = r.modelled;
    // The bandwidth and pair fields below are written for every kind; when a run did not set them
    // they come out null or as empty arrays.
    doc["samples"] = report::orNull(r.samples);
    doc["min_bandwidth_gbps"] = report::orNull(r.min_bandwidth_gbps);
    doc["memory"] = report::orNull(r.memory);
    auto bandwidth = nlohmann::ordered_json::array();
    for (const XferBandwidth& b : r.bandwidth)
        bandwidth.push_back({{"device", b.figure.device},
                             {"gpu", gpu_index(r, b.figure.device)},
                             {"pci_bus_id", bus_id(r, b.figure.device)},
                             {"direction", b.figure.direction},
                             {"size_bytes", b.figure.size},
                             {"gbps", stats(b.figure.gbps)},
                             {"status", report::statusName(b.status)}});
    doc["bandwidth"] = bandwidth;
    doc["pair_size_bytes"] = report::orNull(r.pair_size);
    auto pairs = nlohmann::ordered_json::array();
    for (const XferPair& p : r.pairs)
        pairs.push_back({{"src_device", p.figure.src},
                         {"dst_device", p.figure.dst},
                         {"src_gpu", gpu_index(r, p.figure.src)},
                         {"dst_gpu", gpu_index(r, p.figure.dst)},
                         {"src_pci_bus_id", bus_id(r, p.figure.src)},
                         {"dst_pci_bus_id", bus_id(r, p.figure.dst)},
                         {"connection", report::orNull(p.topology.connection)},
                         {"acs_redirect", report::orNull(p.topology.acs_redirect)},
                         {"peer_access", p.figure.peer_access},
                         {"peer", way(p.figure.peer)},
                         {"staged", way(p.figure.staged)},
                         {"data_check", p.figure.data_ok ? "pass" : "fail"},
                         {"status", report::statusName(p.status)}});
    doc["pairs"] = pairs;
    doc["error"] = report::orNull(r.error);
    return doc;
}
