/*
 * Builds the Prometheus metric families of a run from its result record and its options. runKind
 * makes the labels that name the run's kind, and every sample carries them. The status samples are
 * always added, but rate samples also need both the GPU index and the bus ID. A sweep adds a pair
 * of rate samples for each instance count plus its knee. Any other run adds the total rate, the
 * total frame count, and a rate and a damage sample for each instance.
 */
#include "metrics_output.h"

#include <string>

namespace {

// codec: the codec of the run's instances, one value when they share it ("0"), else the list in
// instance order ("0,12"); then instances, the instance count, or sweep, its counts.
report::Labels runKind(const RunConfig& config) {
    // Collects every codec into a comma list while noting whether any differs from instance 0's,
    // so codecs 0,0 collapse to "0" and 0,12 stay "0,12".
    std::string codec, first;
    bool mixed = false;
    for (unsigned k = 0; k < config.instanceCount; ++k) {
        const std::string c = std::to_string(config.instances[k].codec);
        // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "x" + string at -O3.
        if (k) codec += ',';
        codec += c;
        if (k == 0) first = c;
        mixed = mixed || c != first;
    }
    if (!mixed) codec = first;
    // Both returns put the codec label first, and the sweep samples read it as kind[0].
    if (config.sweepLength == 0) return {{"codec", codec}, {"instances", std::to_string(config.instanceCount)}};
    std::string counts;
    // The counts are joined like the codecs, so counts 1,2,4,8 give "1,2,4,8".
    for (unsigned i = 0; i < config.sweepLength; ++i) {
        if (i) counts += ',';
        counts += std::to_string(config.sweepCounts[i]);
    }
    return {{"codec", codec}, {"sweep", counts}};
}

// b's labels are appended after a's, keeping a's order first.
report::Labels join(report::Labels a, const report::Labels& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

std::vector<report::MetricFamily> vidprobeMetrics(const VidResult& result, const RunConfig& config) {
    std::vector<report::MetricFamily> m;
    const report::Labels kind = runKind(config);
    report::addRunSamples(m, "vidprobe", result.status, kind);
    if (!result.gpu || !result.pciBusId) return m; // no GPU was reached: nothing was measured
    const report::Labels device = join(report::deviceLabels(*result.gpu, *result.pciBusId), kind);
    if (result.sweep) {
        for (const SweepPoint& p : result.sweep->points) {
            // Each point carries its own instance count in place of the sweep's list, together
            // with the device labels and the run's codec.
            report::Labels l = join(report::deviceLabels(*result.gpu, *result.pciBusId),
                                    {{"codec", kind[0].second}, {"instances", std::to_string(p.instances)}});
            report::addSample(m, "quelvan_vidprobe_sweep_frames_per_second",
                              "Decoded frames per second of all instances together, per instance count of a sweep.", l,
                              p.fps);
            report::addSample(m, "quelvan_vidprobe_sweep_instance_frames_per_second",
                              "Decoded frames per second of one instance, per instance count of a sweep.", l,
                              p.perInstanceFps);
        }
        // The knee is null when findKnee found none.
        report::addSample(m, "quelvan_vidprobe_sweep_knee_instances",
                          "Instance count after which the total decoding rate stops rising.", device,
                          result.sweep->knee ? std::optional<double>(*result.sweep->knee) : std::nullopt);
        return m;
    }
    report::addSample(m, "quelvan_vidprobe_frames_per_second", "Decoded frames per second of all instances together.",
                      device, result.fps);
    // A run with no instances reports null frames rather than 0.
    report::addSample(m, "quelvan_vidprobe_decoded_frames", "Frames decoded by all instances in the last run.", device,
                      result.instances.empty() ? std::nullopt : std::optional<double>(result.totalFrames));
    for (const auto& in : result.instances) {
        report::Labels l = join(device, {{"instance", std::to_string(in.index)}});
        report::addSample(m, "quelvan_vidprobe_instance_frames_per_second", "Decoded frames per second of one instance.",
                          l, in.fps);
        // An instance whose decoder was never created has no damage count, so it gets null rather
        // than 0.
        report::addSample(m, "quelvan_vidprobe_instance_damaged_packets",
                          "Damaged input packets the decoder of one instance skipped or concealed.", l,
                          in.decoder ? std::optional<double>(in.damagedPackets) : std::nullopt);
    }
    return m;
}
