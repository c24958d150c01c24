/*
 * Turns a finished XferResult into metric families for the textfile output. The run samples come
 * first, labelled by run_labels. Then each latency measurement adds a GPU-timed and a host-timed
 * sample, and each bandwidth figure adds one sample. Each pair adds up to three samples per
 * measured way plus a data-check sample. Figures are converted to base units on the way:
 * microseconds to seconds, GB/s to bytes per second.
 */
#include "metrics_output.h"

namespace {

report::Labels device_labels(const XferResult& r, int device)
{
    auto it = r.identity.find(device);
    // With no identity entry, the runtime index stands in for the GPU index and the bus ID label
    // is empty.
    if (it == r.identity.end())
        return report::deviceLabels(device, "");
    // The index in bus order, the same in every program; the runtime's own when that is unknown.
    return report::deviceLabels(it->second.gpu.value_or(device), it->second.bus_id);
}

std::string bus_id(const XferResult& r, int device)
{
    auto it = r.identity.find(device);
    // Pair series are labelled by bus ID alone, which is empty when the device has no identity
    // entry.
    return it == r.identity.end() ? "" : it->second.bus_id;
}

// What tells this run from runs of other kinds.
report::Labels run_labels(const XferResult& r)
{
    report::Labels l = {{"mode", r.kind}};
    // Only latency runs carry one run-wide direction; bandwidth figures label their own direction
    // on each sample.
    if (r.kind == "latency")
        l.push_back({"direction", r.direction});
    if (r.memory)
        l.push_back({"memory", *r.memory});
    return l;
}

void add_way(std::vector<report::MetricFamily>& m, const XferResult& r, const XferPair& p, const PairWay& way,
             const char* access)
{
    // An unmeasured way adds no series rather than zeros.
    if (!way.measured)
        return;
    // Unknown topology becomes the label value "unknown", so acs_redirect takes one of three
    // values: true, false or unknown.
    report::Labels l = {{"src", bus_id(r, p.figure.src)}, {"dst", bus_id(r, p.figure.dst)}, {"mode", r.kind},
                        {"peer_access", access},
                        {"connection", p.topology.connection.value_or("unknown")},
                        {"acs_redirect", p.topology.acs_redirect ? (*p.topology.acs_redirect ? "true" : "false") : "unknown"},
                        {"source", r.modelled ? "modelled" : "measured"}};
    report::Labels sized = l;
    sized.push_back({"size_bytes", std::to_string(r.pair_size.value_or(0))});
    // Each way gets two bandwidth series, one for a single copy direction and one for both at
    // once; 12.5 GB/s is written as 1.25e10 bytes per second.
    for (auto [direction, figure] : {std::pair{"one", &way.gbps}, std::pair{"both", &way.bidirectional_gbps}}) {
        report::Labels d = sized;
        d.push_back({"direction", direction});
        report::addSample(m, "quelvan_xferclock_p2p_bandwidth_bytes_per_second",
                          "Median bandwidth of copies from GPU src to GPU dst (direction both: the two at once).", d,
                          figure->median * 1e9);
    }
    report::Labels small = l;
    // Latency is labelled with the fixed small copy size it is measured with, not pair_size; 3.2
    // us is written as 3.2e-6 s.
    small.push_back({"size_bytes", std::to_string(kPairLatencyBytes)});
    report::addSample(m, "quelvan_xferclock_p2p_latency_seconds", "Median latency of one small copy from GPU src to GPU dst.",
                      small, way.latency_us.median * 1e-6);
}

}  // namespace

std::vector<report::MetricFamily> xferclock_metrics(const XferResult& result)
{
    std::vector<report::MetricFamily> m;
    report::addRunSamples(m, "xferclock", result.status, run_labels(result));
    for (const auto& x : result.measurements) {
        report::Labels l = device_labels(result, x.device);
        l.push_back({"direction", result.direction});
        l.push_back({"size_bytes", std::to_string(x.size)});
        l.push_back({"mode", result.kind});
        report::addSample(m, "quelvan_xferclock_gpu_latency_seconds",
                          "Mean latency of one copy of size_bytes, timed on the GPU.", l, x.gpu_us * 1e-6);
        report::addSample(m, "quelvan_xferclock_cpu_latency_seconds",
                          "Mean latency of one copy of size_bytes, timed on the host.", l, x.cpu_us * 1e-6);
    }
    for (const XferBandwidth& b : result.bandwidth) {
        report::Labels l = device_labels(result, b.figure.device);
        l.push_back({"direction", b.figure.direction});
        l.push_back({"size_bytes", std::to_string(b.figure.size)});
        l.push_back({"mode", result.kind});
        // An unset memory kind is labelled pinned, as in the text report.
        l.push_back({"memory", result.memory.value_or("pinned")});
        l.push_back({"source", result.modelled ? "modelled" : "measured"});
        report::addSample(m, "quelvan_xferclock_bandwidth_bytes_per_second",
                          "Median bandwidth of copies of size_bytes between host and GPU.", l, b.figure.gbps.median * 1e9);
    }
    for (const XferPair& p : result.pairs) {
        add_way(m, result, p, p.figure.peer, "on");
        add_way(m, result, p, p.figure.staged, "off");
        // There is one data check per pair, so its labels carry no peer_access or topology.
        report::addSample(m, "quelvan_xferclock_p2p_data_check",
                          "Whether every copy from GPU src to GPU dst delivered its data (1) or not (0).",
                          {{"src", bus_id(result, p.figure.src)}, {"dst", bus_id(result, p.figure.dst)}, {"mode", result.kind}},
                          p.figure.data_ok ? 1 : 0);
    }
    return m;
}
