// xferclock's bandwidth figures on the emulated platform beside a bare event-timed loop of the
// same copies in the same run: host to device (run_bandwidth) and GPU to GPU with peer access
// (run_pairs). The ratio ours / bare should stay within 3 %. Over a host model (QUELVAN_SIM_HOST)
// both are the model's figure and the ratio is 1; without one they time real memory moves.
#include <cuda_runtime.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bandwidth.h"

namespace {

constexpr int kSamples = 21;
constexpr int kRounds = 5;

double median(std::vector<double> v)
{
    return summarize(std::move(v)).median;
}

// The bare loop: one warm-up copy, then kSamples event-timed copies; the median GB/s.
double bare(bool p2p, size_t bytes)
{
    void *a = nullptr, *b = nullptr;
    cudaSetDevice(1);
    cudaMalloc(&b, bytes);
    cudaSetDevice(0);
    if (p2p) {
        // Written like xferclock's pattern, so neither side reads never-touched (zero) pages.
        std::vector<unsigned char> data(bytes, 0x5a);
        cudaMalloc(&a, bytes);
        cudaMemcpy(a, data.data(), bytes, cudaMemcpyHostToDevice);
        cudaDeviceEnablePeerAccess(1, 0);
    } else {
        cudaMallocHost(&a, bytes);
        cudaFree(b);
        cudaMalloc(&b, bytes);
    }
    cudaStream_t stream;
    cudaEvent_t start, stop;
    cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking);
    cudaEventCreate(&start);
    cudaEventCreate(&stop);
    auto copy = [&] {
        if (p2p)
            cudaMemcpyPeerAsync(b, 1, a, 0, bytes, stream);
        else
            cudaMemcpyAsync(b, a, bytes, cudaMemcpyHostToDevice, stream);
    };
    copy();
    cudaStreamSynchronize(stream);
    std::vector<double> gbps;
    for (int s = 0; s < kSamples; ++s) {
        cudaEventRecord(start, stream);
        copy();
        cudaEventRecord(stop, stream);
        cudaEventSynchronize(stop);
        float ms = 0;
        cudaEventElapsedTime(&ms, start, stop);
        gbps.push_back(static_cast<double>(bytes) / (std::max(ms, 1e-6f) * 1e6));
    }
    cudaEventDestroy(start);
    cudaEventDestroy(stop);
    cudaStreamDestroy(stream);
    if (p2p) {
        cudaDeviceDisablePeerAccess(1);
        cudaFree(a);
    } else {
        cudaFreeHost(a);
    }
    cudaFree(b);
    return median(gbps);
}

}  // namespace

int main()
{
    setenv("QUELVAN_SIM_GPUS", "2", 0);
    std::printf("%-20s %10s %10s %8s\n", "median of 5 rounds", "ours GB/s", "bare GB/s", "ratio");
    for (size_t bytes : {size_t{1} << 20, size_t{4} << 20, size_t{16} << 20}) {
        for (bool p2p : {false, true}) {
            std::vector<double> ours, theirs;
            for (int round = 0; round < kRounds; ++round) {
                if (p2p) {
                    PairPlan plan{{0, 1}, static_cast<int64_t>(bytes), 1, kSamples, {}};
                    ours.push_back(run_pairs(plan).front().peer.gbps.median);
                } else {
                    BandwidthPlan plan{{0}, {static_cast<int64_t>(bytes)}, {"h2d"}, false, kSamples, true, {}};
                    ours.push_back(run_bandwidth(plan).front().gbps.median);
                }
                theirs.push_back(bare(p2p, bytes));
            }
            const double o = median(ours), t = median(theirs);
            std::printf("%-3s %8zu bytes %10.2f %10.2f %8.3f\n", p2p ? "p2p" : "h2d", bytes, o, t, o / t);
        }
    }
    std::printf("(target: ratio within 0.97 to 1.03)\n");
    return 0;
}
