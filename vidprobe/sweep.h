// A sweep over instance counts on one input: the rate of each count and the knee, the count after
// which more instances no longer raise the total rate (how many sessions the decoder holds).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "report.h"

// Counts within this share of the best total rate count as "no longer rising": two equal runs on
// a shared host differ by a few percent.
constexpr double kKneeTolerancePercent = 10;

struct SweepPoint {
    unsigned instances = 0;
    int64_t frames = 0;
    std::optional<double> fps, perInstanceFps; // null when no instance was timed
    bool failed = false;                       // an instance of this count failed
};

struct SweepResult {
    std::vector<SweepPoint> points;
    std::optional<unsigned> knee;
};

// The rate of all instances together: the frames after the first one, over the wall-clock span
// from the first frame of any instance to the last frame of any. It is the decoder's throughput
// at this count even when the instances do not end together (the average of their times would
// overstate it then), and it leaves out decoder creation and the start-up of the threads, which a
// busy host stretches. Null without two frames at different times.
std::optional<double> spanRate(const std::vector<InstanceTiming>& timings, int64_t frames);

// The smallest count whose total rate is within the tolerance of the best rate of the sweep. None
// when no larger count was measured after it (the total may still rise) or no count has a rate.
std::optional<unsigned> findKnee(const std::vector<SweepPoint>& points, double tolerancePercent);

// "instances: N   " followed by the rate line of that count.
void printSweepPoint(FILE* out, const SweepPoint& point);
// The knee line at the end of the sweep.
void printKnee(FILE* out, const SweepResult& sweep);
