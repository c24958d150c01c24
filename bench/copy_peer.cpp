// Peer of xferclock --bandwidth and --p2p: a bare loop of event-timed copies with nothing of
// xferclock in it, so the ratio of xferclock's figure to this one shows what our measurement adds
// or loses. One untimed copy first, then SAMPLES timed copies of BYTES on one non-blocking
// stream; prints the median.
//
//   copy_peer h2d|d2h DEVICE BYTES SAMPLES    page-locked host memory and DEVICE
//   copy_peer p2p SRC DST BYTES SAMPLES       SRC to DST with peer access enabled both ways
// prints "peer BYTES GB/s".
#include <cuda_runtime.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int fail(const char* what)
{
    std::fprintf(stderr, "copy_peer: %s: %s\n", what, cudaGetErrorString(cudaGetLastError()));
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool p2p = argc == 6 && std::strcmp(argv[1], "p2p") == 0;
    if (!p2p && argc != 5) {
        std::fprintf(stderr, "usage: copy_peer h2d|d2h DEVICE BYTES SAMPLES | copy_peer p2p SRC DST BYTES SAMPLES\n");
        return 2;
    }
    const int src = std::atoi(argv[2]);
    const int dst = p2p ? std::atoi(argv[3]) : src;
    const size_t bytes = std::strtoull(argv[p2p ? 4 : 3], nullptr, 10);
    const int samples = std::atoi(argv[p2p ? 5 : 4]);
    const bool h2d = std::strcmp(argv[1], "h2d") == 0;
    if (samples < 1 || bytes == 0)
        return 2;

    void *a = nullptr, *b = nullptr;
    if (cudaSetDevice(dst) != cudaSuccess || cudaMalloc(&b, bytes) != cudaSuccess)
        return fail("allocation");
    if (cudaSetDevice(src) != cudaSuccess)
        return fail("device");
    if (p2p) {
        // A written source, as xferclock's pattern is (the emulated platform reads untouched
        // memory faster).
        std::vector<unsigned char> data(bytes, 0x5a);
        if (cudaMalloc(&a, bytes) != cudaSuccess ||
            cudaMemcpy(a, data.data(), bytes, cudaMemcpyHostToDevice) != cudaSuccess ||
            cudaDeviceEnablePeerAccess(dst, 0) != cudaSuccess)
            return fail("peer access");
    } else if (cudaMallocHost(&a, bytes) != cudaSuccess) {
        return fail("host allocation");
    }
    cudaStream_t stream;
    cudaEvent_t start, stop;
    if (cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking) != cudaSuccess || cudaEventCreate(&start) != cudaSuccess ||
        cudaEventCreate(&stop) != cudaSuccess)
        return fail("stream");
    auto copy = [&] {
        if (p2p)
            return cudaMemcpyPeerAsync(b, dst, a, src, bytes, stream);
        return h2d ? cudaMemcpyAsync(b, a, bytes, cudaMemcpyHostToDevice, stream)
                   : cudaMemcpyAsync(a, b, bytes, cudaMemcpyDeviceToHost, stream);
    };
    copy();
    cudaStreamSynchronize(stream);
    std::vector<double> gbps;
    for (int s = 0; s < samples; ++s) {
        cudaEventRecord(start, stream);
        copy();
        cudaEventRecord(stop, stream);
        if (cudaEventSynchronize(stop) != cudaSuccess)
            return fail("copy");
        float ms = 0;
        cudaEventElapsedTime(&ms, start, stop);
        gbps.push_back(static_cast<double>(bytes) / (std::max(ms, 1e-6f) * 1e6));
    }
    std::sort(gbps.begin(), gbps.end());
    const size_t n = gbps.size();
    std::printf("peer %zu %.3f\n", bytes, n % 2 ? gbps[n / 2] : (gbps[n / 2 - 1] + gbps[n / 2]) / 2);
    cudaEventDestroy(start);
    cudaEventDestroy(stop);
    cudaStreamDestroy(stream);
    if (p2p) cudaFree(a);
    else cudaFreeHost(a);
    cudaFree(b);
    return 0;
}
