/*
 * Turns one sweep's measurements into rates, finds the knee and prints both. spanRate turns the
 * frame times that the monitor noted for every instance into one total rate for a count. findKnee
 * picks a count from the sweep's points, scanned in the order given (a sweep's counts rise).
 * printKnee works out the best rate with the same test as findKnee, so the printed best is the one
 * the knee was measured against.
 */
#include "sweep.h"

#include <algorithm>

std::optional<double> spanRate(const std::vector<InstanceTiming>& timings, int64_t frames) {
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    std::optional<double> first, last;
    for (const InstanceTiming& t : timings) {
        if (!t.framed) continue;
        if (!first || seconds(t.firstFrame) < *first) first = seconds(t.firstFrame);
        if (!last || seconds(t.lastFrame) > *last) last = seconds(t.lastFrame);
    }
    // !first means no instance mapped a frame; a span of zero (one frame, or all frames at the
    // same time) fails the second test, and last is always set when first is.
    if (!first || !(*last > *first)) return std::nullopt;
    // The span begins at the first frame's time, so that frame brings no time of its own: 30
    // frames from 10.00 s to 10.29 s give 29 / 0.29 = 100 fps.
    return double(frames - 1) / (*last - *first);
}

std::optional<unsigned> findKnee(const std::vector<SweepPoint>& points, double tolerancePercent) {
    double best = 0;
    for (const SweepPoint& p : points)
        if (!p.failed && p.fps && *p.fps > best) best = *p.fps;
    // No point has a rate above zero, so there is nothing to measure the knee against.
    if (best <= 0) return std::nullopt;
    auto rated = [](const SweepPoint& p) { return !p.failed && p.fps; };
    for (size_t i = 0; i < points.size(); ++i) {
        const SweepPoint& p = points[i];
        // With tolerancePercent 10 and a best of 100 fps, a point needs at least 90 fps; the first
        // such point is the smallest count.
        if (!rated(p) || *p.fps < best * (1 - tolerancePercent / 100)) continue;
        // Only a larger count that was measured shows that the total stopped rising here.
        if (std::none_of(points.begin() + long(i) + 1, points.end(), rated)) return std::nullopt;
        return p.instances;
    }
    return std::nullopt;
}

void printSweepPoint(FILE* out, const SweepPoint& p) {
    std::fprintf(out, "instances: %-4u ", p.instances);
    if (p.fps)
        std::fprintf(out, "total_frames: %-8ld  Total fps: %-8.2f  Per-ins-fps: %-8.2f\n",
                     static_cast<long>(p.frames), *p.fps, p.perInstanceFps.value_or(0));
    else
        std::fprintf(out, "total_frames: %-8ld  no rate%s\n", static_cast<long>(p.frames),
                     p.failed ? " (an instance failed)" : "");
}

void printKnee(FILE* out, const SweepResult& s) {
    if (s.knee) {
        double fps = 0, best = 0;
        for (const SweepPoint& p : s.points) {
            // The point whose count equals the knee supplies the rate shown.
            if (p.instances == *s.knee) fps = p.fps.value_or(0);
            if (!p.failed && p.fps && *p.fps > best) best = *p.fps;
        }
        std::fprintf(out, "knee: %u instances, %.2f fps (at least %.0f%% of the best total fps of the sweep, %.2f)\n",
                     *s.knee, fps, 100 - kKneeTolerancePercent, best);
        return;
    }
    bool rated = false;
    for (const SweepPoint& p : s.points) rated = rated || (!p.failed && p.fps);
    // "not reached" needs at least one rated point and a last point that did not fail; anything
    // else prints "unknown".
    if (rated && !s.points.empty() && !s.points.back().failed)
        std::fprintf(out, "knee: not reached, the total fps still rises at %u instances\n", s.points.back().instances);
    else
        std::fprintf(out, "knee: unknown\n");
}
