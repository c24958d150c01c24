/*
 * Turns one round's per-instance outcome into the result record, and the record into the --json
 * document. collectResult starts from Ok and lowers it: an instance with no decoder, with a
 * recorded failure or with no frame makes the status Unknown. Only when no instance did so can a
 * total rate that is missing or below --min-fps make it Critical. vidprobeDocument then writes the
 * keys in the order they are assigned, with null for every value the record leaves empty.
 */
#include "json_output.h"

using report::orNull;

VidResult collectResult(const RunConfig& config, const RoundOutcome& round) {
    VidResult r;
    r.status = report::Status::Ok;
    // A minFps of 0 means no threshold was given, so the record's minFps stays empty and no rate
    // is judged.
    if (config.minFps > 0) r.minFps = config.minFps;
    r.totalFrames = round.rate.totalFrames;
    if (round.rate.fps > 0) {
        r.fps = round.rate.fps;
        r.perInstanceFps = round.rate.perInstanceFps;
    }
    // Every failure lowers the status, but only the first reason is kept, so with instances 1 and
    // 3 failing the run's error names instance 1.
    auto failed = [&r](const std::string& why) {
        r.status = report::Status::Unknown;
        if (!r.error) r.error = why;
    };
    for (size_t k = 0; k < round.created.size(); ++k) {
        InstanceResult in;
        in.index = static_cast<int>(k);
        in.codec = config.instances[k].codec;
        in.input = config.instances[k].input;
        in.decoder = round.created[k];
        in.frames = round.frames[k];
        in.damagedPackets = round.damagedPackets[k];
        const InstanceTiming& t = round.timings[k];
        // For example, a start of 10.25 s and an end of 12.75 s give 2.5 s, and 100 frames then
        // give 40 fps.
        const double seconds = double(t.end.tv_sec - t.start.tv_sec) + double(t.end.tv_usec - t.start.tv_usec) / 1e6;
        if (t.started && t.ended && seconds > 0) in.fps = double(in.frames) / seconds;
        // The checks run in order, so a missing decoder hides a thread failure, and a recorded
        // failure hides a count of zero frames.
        if (!in.decoder) in.error = "the decoder could not be created";
        else if (!round.failures[k].empty()) in.error = round.failures[k];
        else if (in.frames == 0) in.error = "no frame decoded from " + in.input;
        if (in.error) failed("instance " + std::to_string(k) + ": " + *in.error);
        r.instances.push_back(in);
    }
    // An empty round fails on its own. Otherwise --min-fps is judged only when no instance has
    // already made the status Unknown.
    if (round.created.empty()) {
        failed("no instance to run");
    } else if (r.minFps && !(r.fps && *r.fps >= *r.minFps) && r.status == report::Status::Ok) {
        r.status = report::Status::Critical;
        r.error = "total fps below --min-fps";
    }
    return r;
}

nlohmann::ordered_json vidprobeDocument(const VidResult& r) {
    auto doc = report::header(kVidprobeSchemaVersion, "vidprobe", kVidprobeVersion, r.status);
    doc["gpu"] = orNull(r.gpu);
    doc["pci_bus_id"] = orNull(r.pciBusId);
    auto instances = nlohmann::ordered_json::array();
    for (const InstanceResult& in : r.instances)
        instances.push_back({{"index", in.index},
                             {"codec", in.codec},
                             {"input", in.input},
                             {"decoder", in.decoder},
                             {"frames", in.frames},
                             {"fps", orNull(in.fps)},
                             {"damaged_packets", in.damagedPackets},
                             {"error", orNull(in.error)}});
    doc["instances"] = instances;
    doc["totals"] = {{"frames", r.totalFrames}, {"fps", orNull(r.fps)}, {"per_instance_fps", orNull(r.perInstanceFps)}};
    doc["min_fps"] = orNull(r.minFps);
    if (r.sweep) {
        auto points = nlohmann::ordered_json::array();
        for (const SweepPoint& p : r.sweep->points)
            points.push_back({{"instances", p.instances},
                              {"frames", p.frames},
                              {"fps", orNull(p.fps)},
                              {"per_instance_fps", orNull(p.perInstanceFps)},
                              {"failed", p.failed}});
        // Outside a sweep the key is still written, as null, so the document always has the same
        // keys.
        doc["sweep"] = {{"tolerance_percent", kKneeTolerancePercent}, {"points", points}, {"knee", orNull(r.sweep->knee)}};
    } else {
        doc["sweep"] = nullptr;
    }
    doc["error"] = orNull(r.error);
    return doc;
}
