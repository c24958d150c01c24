// Peer access and peer copies of the emulated GPUs, their failure injection, and the host model
// that times copies on a fake host's PCIe links.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "fakehost.h"
#include "pcie/sysfs_reader.h"
#include "sim_config.h"
#include "sim_host.h"

namespace {

constexpr size_t kMiB = 1 << 20;

TEST(Peer, AccessIsPerOrderedPairAndCopiesMoveTheData)
{
    int can = -1;
    ASSERT_EQ(cudaDeviceCanAccessPeer(&can, 0, 1), cudaSuccess);
    EXPECT_EQ(can, 1);
    ASSERT_EQ(cudaDeviceCanAccessPeer(&can, 2, 2), cudaSuccess);
    EXPECT_EQ(can, 0);
    EXPECT_EQ(cudaDeviceCanAccessPeer(&can, 0, 3), cudaErrorInvalidDevice);

    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    EXPECT_EQ(cudaDeviceDisablePeerAccess(1), cudaErrorPeerAccessNotEnabled);
    EXPECT_EQ(cudaDeviceEnablePeerAccess(0, 0), cudaErrorInvalidDevice);
    ASSERT_EQ(cudaDeviceEnablePeerAccess(1, 0), cudaSuccess);
    EXPECT_EQ(cudaDeviceEnablePeerAccess(1, 0), cudaErrorPeerAccessAlreadyEnabled);
    cudaGetLastError();

    void *a = nullptr, *b = nullptr;
    ASSERT_EQ(cudaMalloc(&a, kMiB), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&b, kMiB), cudaSuccess);
    std::vector<unsigned char> data(kMiB), back(kMiB);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7);
    ASSERT_EQ(cudaMemcpy(a, data.data(), kMiB, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpyPeerAsync(b, 1, a, 0, kMiB, nullptr), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(back.data(), b, kMiB, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(back, data);
    // The devices must own the buffers they are named for.
    EXPECT_EQ(cudaMemcpyPeerAsync(b, 2, a, 0, kMiB, nullptr), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpyPeerAsync(b, 1, a, 0, kMiB + 1, nullptr), cudaErrorInvalidValue);
    cudaGetLastError();
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    EXPECT_EQ(cudaDeviceDisablePeerAccess(1), cudaSuccess);
    EXPECT_EQ(cudaFree(a), cudaSuccess);
    EXPECT_EQ(cudaFree(b), cudaSuccess);
    EXPECT_EQ(quelvanSimModelledCopies(), 0);  // no Quelvan GPU on the test host
}

// Copies src -> dst of 64 bytes and says whether the data arrived whole.
bool peer_copy_intact(int src, int dst)
{
    void *a = nullptr, *b = nullptr;
    cudaSetDevice(src);
    cudaMalloc(&a, 64);
    cudaSetDevice(dst);
    cudaMalloc(&b, 64);
    unsigned char data[64], back[64];
    for (int i = 0; i < 64; ++i)
        data[i] = static_cast<unsigned char>(i + 1);
    cudaMemcpy(a, data, 64, cudaMemcpyHostToDevice);
    bool ok = cudaMemcpyPeerAsync(b, dst, a, src, 64, nullptr) == cudaSuccess &&
              cudaMemcpy(back, b, 64, cudaMemcpyDeviceToHost) == cudaSuccess && std::memcmp(data, back, 64) == 0;
    cudaFree(a);
    cudaFree(b);
    return ok;
}

// Child of the test below: the second peer copy (1 -> 2) starts returning wrong data, and that
// ordered pair stays broken while every other pair copies faithfully.
[[noreturn]] void corrupt_second_peer_copy()
{
    setenv("QUELVAN_SIM_FAIL", "peer_copy_result@2", 1);
    bool ok = peer_copy_intact(0, 1) && !peer_copy_intact(1, 2) && peer_copy_intact(0, 1) &&
              !peer_copy_intact(1, 2) && peer_copy_intact(2, 1);
    std::exit(ok ? 0 : 1);
}

TEST(PeerDeathTest, CorruptedPeerCopyBreaksOnlyItsPair)
{
    EXPECT_EXIT(corrupt_second_peer_copy(), testing::ExitedWithCode(0), "");
}

// The demo host written to a temporary directory.
class DemoHost : public testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/sim-host-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    SimHostModel model(const std::vector<fakehost::Device>& host)
    {
        std::filesystem::remove_all(dir);
        EXPECT_EQ(fakehost::writeHost(dir, host), dir);
        std::vector<pcie::GpuPlace> places;
        for (const std::string& id : pcie::listGpus({dir}, pcie::quelvanVendorId()))
            places.push_back(*pcie::readPlace({dir}, id));
        return sim_model_host(places);
    }
    std::string dir;
};

TEST_F(DemoHost, ModelFollowsLinksSwitchesAndAcs)
{
    const SimHostModel on = model(fakehost::demoHost());
    ASSERT_EQ(on.bus_ids.size(), 8u);
    // GPU 1 trained at 2.5GT/s (8b/10b), the others at 16GT/s (128b/130b).
    EXPECT_NEAR(on.host[1].gbps, on.host[0].gbps * (2.5 * 0.8) / (16.0 * 128 / 130), 1e-9);
    for (size_t g = 0; g < 8; ++g)
        EXPECT_TRUE(g == 1 || on.host[g].gbps > on.host[1].gbps) << g;

    std::vector<fakehost::Device> off_host = fakehost::demoHost();
    for (fakehost::Device& d : off_host)
        d.acsCtl = 0;
    const SimHostModel off = model(off_host);
    // 0 and 2 share a switch (PIX), 0 and 4 sit on different sockets (SYS).
    EXPECT_DOUBLE_EQ(on.pairs[0][2].peer.gbps, off.pairs[0][2].peer.gbps * kPhbFactor);
    EXPECT_GT(on.pairs[0][2].peer.latency_ns, off.pairs[0][2].peer.latency_ns);
    EXPECT_GT(off.pairs[0][2].peer.gbps, off.pairs[0][4].peer.gbps);
    EXPECT_EQ(off.pairs[0][4].peer.gbps, on.pairs[0][4].peer.gbps);
    // Staged through the host: the two host copies one after the other.
    EXPECT_DOUBLE_EQ(sim_path_ns(off.pairs[0][2].staged, kMiB), sim_path_ns(off.host[0], kMiB) + sim_path_ns(off.host[2], kMiB));
}

// Child of the test below: the platform takes the host's GPUs and events give modelled times.
[[noreturn]] void run_over_host(const std::string& dir)
{
    setenv("QUELVAN_SIM_HOST", dir.c_str(), 1);
    setenv("QUELVAN_SIM_CC", "8.0", 1);  // one value: the per-GPU list of the tests names three
    int count = 0;
    char bus[32] = "";
    bool ok = cudaGetDeviceCount(&count) == cudaSuccess && count == 8 && quelvanSimModelledCopies() == 1 &&
              cudaDeviceGetPCIBusId(bus, sizeof bus, 1) == cudaSuccess && std::string(bus) == "0000:3e:00.0";
    void *host = nullptr, *dev = nullptr;
    cudaStream_t stream;
    cudaEvent_t start, stop;
    ok = ok && cudaSetDevice(1) == cudaSuccess && cudaMallocHost(&host, 4 * kMiB) == cudaSuccess &&
         cudaMalloc(&dev, 4 * kMiB) == cudaSuccess && cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking) == cudaSuccess &&
         cudaEventCreate(&start) == cudaSuccess && cudaEventCreate(&stop) == cudaSuccess;
    cudaEventRecord(start, stream);
    for (int i = 0; i < 3; ++i)
        cudaMemcpyAsync(dev, host, 4 * kMiB, cudaMemcpyHostToDevice, stream);
    cudaEventRecord(stop, stream);
    float ms = 0;
    ok = ok && cudaEventElapsedTime(&ms, start, stop) == cudaSuccess;
    const double expected_ms = 3 * sim_path_ns(sim_host_model()->host[1], 4 * kMiB) / 1e6;
    std::exit(ok && std::abs(ms - expected_ms) < 1e-6 * expected_ms ? 0 : 1);
}

TEST_F(DemoHost, EmulatedGpusTakeTheHostsGpusAndModelledTimes)
{
    model(fakehost::demoHost());
    EXPECT_EXIT(run_over_host(dir), testing::ExitedWithCode(0), "");
}

[[noreturn]] void host_without_gpus()
{
    setenv("QUELVAN_SIM_HOST", "/nonexistent", 1);
    int count;
    cudaGetDeviceCount(&count);
    std::exit(0);
}

TEST(PeerDeathTest, HostWithoutGpusIsRefused)
{
    EXPECT_EXIT(host_without_gpus(), testing::ExitedWithCode(2),
                "bad value '/nonexistent' of QUELVAN_SIM_HOST: no Quelvan GPU found below that sysfs root");
}

}  // namespace
