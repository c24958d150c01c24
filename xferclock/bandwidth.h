// The bandwidth and GPU-to-GPU measurements of xferclock: copies timed with GPU events on their
// own stream, a warm-up copy first, then a number of timed samples summarised by their median,
// minimum and maximum. Runtime failures end the run through the check of xferclock.h; an
// interrupt stops the loops between copies and leaves the figures measured so far.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct FigureStats {
    double median = 0, min = 0, max = 0;
};

// Median (the mean of the middle two for an even count), minimum and maximum; zeros when empty.
FigureStats summarize(std::vector<double> values);

struct BandwidthPlan {
    std::vector<int> devices;
    std::vector<int64_t> sizes;
    std::vector<std::string> directions;  // "h2d", "d2h", "bidirectional"
    bool pageable = false;
    int samples = 5;
    bool one_at_a_time = false;  // else every GPU's copies are in flight together
    std::function<void(const std::string&)> progress;  // told what is measured next; may be empty
};

struct BandwidthFigure {
    int device = 0;
    std::string direction;
    int64_t size = 0;
    FigureStats gbps;  // 1e9 bytes per second
};

// In the order size, direction, device.
std::vector<BandwidthFigure> run_bandwidth(const BandwidthPlan& plan);

// Bytes of the small copies that time the latency of a pair.
inline constexpr int64_t kPairLatencyBytes = 4;

struct PairPlan {
    std::vector<int> devices;
    int64_t size = 0;   // bytes of the bandwidth copies
    int repeats = 100;  // copies per latency sample
    int samples = 5;
    std::function<void(const std::string&)> progress;  // told what is measured next; may be empty
};

// One way of copying between the two GPUs: direct (peer access on) or staged through host memory.
struct PairWay {
    bool measured = false;  // false: peer access not available, or the run was interrupted
    FigureStats gbps, bidirectional_gbps, latency_us;
};

struct PairFigure {
    int src = 0, dst = 0;
    bool peer_access = false;  // the runtime allows src to access dst
    PairWay peer, staged;
    bool data_ok = true;  // every copy from src to dst delivered the pattern
};

// Every ordered pair of distinct devices, one pair at a time, in the order of the list.
std::vector<PairFigure> run_pairs(const PairPlan& plan);
