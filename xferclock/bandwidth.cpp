/*
 * Measures copy bandwidth between host and each GPU, and bandwidth and latency between every
 * ordered pair of GPUs, timing each copy with CUDA events recorded around it on its own
 * non-blocking stream. run_bandwidth opens a HostLink per device for each size, then for each
 * direction queues an untimed warm-up, waits for the devices, takes the timed samples and reduces
 * them with summarize. run_pairs allocates one set of PairBuffers per pair, measures each way of
 * copying through measure_way, and checks the copied patterns afterwards. Every runtime call goes
 * through XFER_CHECK, and because runtime calls act on the current device, each step calls
 * cudaSetDevice first. The sample loops stop early once report::interrupted() is true.
 */
#include "bandwidth.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <cstring>

#include "report/interrupt.h"
#include "xferclock.h"

namespace {

// Event timings below this (a clock that did not move) count as this, so a figure stays finite.
constexpr float kMinMs = 1e-6f;

// Bytes over milliseconds times 1e6 gives 1e9 bytes per second; e.g. 1,000,000,000 bytes in 100 ms
// gives 10, and a 0 ms reading is taken as kMinMs instead of dividing by zero.
double gbps(int64_t bytes, float ms) { return static_cast<double>(bytes) / (std::max(ms, kMinMs) * 1e6); }

struct Timed {
    cudaStream_t stream = nullptr;
    cudaEvent_t start = nullptr, stop = nullptr;
};

// Stream and events belong to whichever device is current, so callers select the device first; the
// non-blocking flag keeps this stream from synchronizing with the legacy default stream.
Timed make_timed()
{
    Timed t;
    XFER_CHECK(cudaStreamCreateWithFlags(&t.stream, cudaStreamNonBlocking));
    XFER_CHECK(cudaEventCreate(&t.start));
    XFER_CHECK(cudaEventCreate(&t.stop));
    return t;
}

void destroy_timed(Timed& t)
{
    XFER_CHECK(cudaEventDestroy(t.start));
    XFER_CHECK(cudaEventDestroy(t.stop));
    XFER_CHECK(cudaStreamDestroy(t.stream));
}

// Blocks until the stop event has completed, then reads the time from start to stop; both events
// must have been recorded on the stream before this is called.
float elapsed_ms(const Timed& t)
{
    XFER_CHECK(cudaEventSynchronize(t.stop));
    float ms = 0;
    XFER_CHECK(cudaEventElapsedTime(&ms, t.start, t.stop));
    return ms;
}

// One GPU's buffers and streams for one size: `up` carries host-to-device copies, `down`
// device-to-host ones, so both directions can be in flight at once.
struct HostLink {
    int device = 0;
    Timed up, down;
    void* host_src = nullptr;  // page-locked, or pageable_src's data
    void* host_dst = nullptr;
    void* dev_dst = nullptr;
    void* dev_src = nullptr;
    std::vector<unsigned char> pageable_src, pageable_dst;
};

// Pageable mode fills ordinary vectors (source bytes 0x5a) and points host_src and host_dst at
// them; otherwise both are page-locked with cudaMallocHost. Separate device buffers for each
// direction keep up and down copies off each other's memory.
void open_link(HostLink& l, int device, size_t bytes, bool pageable)
{
    l.device = device;
    XFER_CHECK(cudaSetDevice(device));
    l.up = make_timed();
    l.down = make_timed();
    if (pageable) {
        l.pageable_src.assign(bytes, 0x5a);
        l.pageable_dst.assign(bytes, 0);
        l.host_src = l.pageable_src.data();
        l.host_dst = l.pageable_dst.data();
    } else {
        XFER_CHECK(cudaMallocHost(&l.host_src, bytes));
        XFER_CHECK(cudaMallocHost(&l.host_dst, bytes));
    }
    XFER_CHECK(cudaMalloc(&l.dev_dst, bytes));
    XFER_CHECK(cudaMalloc(&l.dev_src, bytes));
}

// Waits for the device first so no queued copy still uses a buffer being freed; pageable vectors
// are released with the HostLink itself, so only page-locked memory is freed here.
void close_link(HostLink& l, bool pageable)
{
    XFER_CHECK(cudaSetDevice(l.device));
    XFER_CHECK(cudaDeviceSynchronize());
    if (!pageable) {
        XFER_CHECK(cudaFreeHost(l.host_src));
        XFER_CHECK(cudaFreeHost(l.host_dst));
    }
    XFER_CHECK(cudaFree(l.dev_dst));
    XFER_CHECK(cudaFree(l.dev_src));
    destroy_timed(l.up);
    destroy_timed(l.down);
}

// "h2d" queues only the up copy, "d2h" only the down one, and any other direction both, each on
// its own stream so they overlap; events are recorded only for timed copies, so the warm-up costs
// no timing.
void queue(HostLink& l, const std::string& direction, size_t bytes, bool timed)
{
    XFER_CHECK(cudaSetDevice(l.device));
    for (bool up : {true, false}) {
        if ((up && direction == "d2h") || (!up && direction == "h2d"))
            continue;
        Timed& t = up ? l.up : l.down;
        if (timed)
            XFER_CHECK(cudaEventRecord(t.start, t.stream));
        if (up)
            XFER_CHECK(cudaMemcpyAsync(l.dev_dst, l.host_src, bytes, cudaMemcpyHostToDevice, t.stream));
        else
            XFER_CHECK(cudaMemcpyAsync(l.host_dst, l.dev_src, bytes, cudaMemcpyDeviceToHost, t.stream));
        if (timed)
            XFER_CHECK(cudaEventRecord(t.stop, t.stream));
    }
}

// GB/s of the sample just queued on l: both directions' bytes over the longer of the two windows.
double sample_gbps(HostLink& l, const std::string& direction, int64_t bytes)
{
    XFER_CHECK(cudaSetDevice(l.device));
    if (direction == "h2d")
        return gbps(bytes, elapsed_ms(l.up));
    if (direction == "d2h")
        return gbps(bytes, elapsed_ms(l.down));
    // Both directions move bytes each, over the longer window; e.g. 1e9 bytes each way with 100
    // and 120 ms gives 2e9 / 120e6 ≈ 16.7.
    return gbps(2 * bytes, std::max(elapsed_ms(l.up), elapsed_ms(l.down)));
}

}  // namespace

// Takes the values by copy so sorting leaves the caller's vector alone; e.g. {3, 1, 4, 2} sorts to
// 1, 2, 3, 4, giving median (2 + 3) / 2 = 2.5, min 1 and max 4.
FigureStats summarize(std::vector<double> values)
{
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

std::vector<BandwidthFigure> run_bandwidth(const BandwidthPlan& plan)
{
    std::vector<BandwidthFigure> figures;
    std::vector<std::vector<size_t>> groups;  // positions in plan.devices measured together
    // One group per device measures each GPU alone; the else branch puts every device in a single
    // group so all its copies run at the same time.
    if (plan.one_at_a_time) {
        for (size_t d = 0; d < plan.devices.size(); ++d)
            groups.push_back({d});
    } else {
        groups.emplace_back();
        for (size_t d = 0; d < plan.devices.size(); ++d)
            groups.back().push_back(d);
    }
    for (int64_t size : plan.sizes) {
        auto bytes = static_cast<size_t>(size);
        if (plan.progress)
            plan.progress("bandwidth of " + std::to_string(size) + "-byte copies");
        // Links are rebuilt for every size because all their buffers are allocated at that size.
        std::vector<HostLink> links(plan.devices.size());
        for (size_t d = 0; d < links.size(); ++d)
            open_link(links[d], plan.devices[d], bytes, plan.pageable);
        for (const std::string& direction : plan.directions) {
            std::vector<std::vector<double>> samples(links.size());
            for (const std::vector<size_t>& group : groups) {
                for (size_t d : group)
                    queue(links[d], direction, bytes, false);  // warm-up
                // Waiting for the warm-up on every device of the group keeps it out of the first
                // timed sample.
                for (size_t d : group) {
                    XFER_CHECK(cudaSetDevice(links[d].device));
                    XFER_CHECK(cudaDeviceSynchronize());
                }
                for (int s = 0; s < plan.samples && !report::interrupted(); ++s) {
                    // All copies of the group are queued before any is read, so the devices'
                    // copies overlap within each sample.
                    for (size_t d : group)
                        queue(links[d], direction, bytes, true);
                    for (size_t d : group)
                        samples[d].push_back(sample_gbps(links[d], direction, size));
                }
            }
            // A device gets no figure when an interrupt came before its first sample.
            for (size_t d = 0; d < links.size(); ++d)
                if (!samples[d].empty())
                    figures.push_back({plan.devices[d], direction, size, summarize(samples[d])});
        }
        for (HostLink& l : links)
            close_link(l, plan.pageable);
        // The break comes only after the links are closed, so an interrupt still frees this size's
        // buffers and keeps the figures already measured.
        if (report::interrupted())
            break;
    }
    return figures;
}

namespace {

// The buffers of one pair: a on src, b on dst; the forward copies go a -> b, the reverse ones
// (for both directions at once) b_rev -> a_rev, so neither overwrites what the other checks.
struct PairBuffers {
    void *a = nullptr, *b = nullptr, *a_rev = nullptr, *b_rev = nullptr;
};

// A pattern that differs per pair and per byte, so a copy from the wrong place shows too.
std::vector<unsigned char> pattern(int src, int dst, size_t bytes)
{
    std::vector<unsigned char> p(bytes);
    for (size_t i = 0; i < bytes; ++i)
        p[i] = static_cast<unsigned char>((i * 131 + static_cast<size_t>(src) * 17 + static_cast<size_t>(dst) * 7 + 1) & 0xff);
    return p;
}

void fill(void* device_ptr, int device, const std::vector<unsigned char>& data)
{
    XFER_CHECK(cudaSetDevice(device));
    XFER_CHECK(cudaMemcpy(device_ptr, data.data(), data.size(), cudaMemcpyHostToDevice));
}

// Reads the device buffer back with a blocking copy and compares it byte for byte with the
// expected data.
bool holds(const void* device_ptr, int device, const std::vector<unsigned char>& data)
{
    std::vector<unsigned char> back(data.size());
    XFER_CHECK(cudaSetDevice(device));
    XFER_CHECK(cudaMemcpy(back.data(), device_ptr, back.size(), cudaMemcpyDeviceToHost));
    return back == data;
}

// Enables or disables access in both directions, making the device of each call current first;
// run_pairs turns it on only around the direct way, so the staged way runs without peer access.
void set_peer_access(int src, int dst, bool on)
{
    for (auto [from, to] : {std::pair{src, dst}, std::pair{dst, src}}) {
        XFER_CHECK(cudaSetDevice(from));
        XFER_CHECK(on ? cudaDeviceEnablePeerAccess(to, 0) : cudaDeviceDisablePeerAccess(to));
    }
}

// One way of copying: unidirectional and bidirectional bandwidth, then latency. The data of
// both directions is checked afterwards; a wrong reverse copy is the reverse pair's fault.
PairWay measure_way(const PairPlan& plan, int src, int dst, const PairBuffers& buf, const PairBuffers& small,
                    bool* forward_ok, bool* reverse_ok)
{
    const auto bytes = static_cast<size_t>(plan.size);
    // The forward pattern goes into a on src and the reverse one into b_rev on dst; the copies
    // write only b and a_rev, so the sources stay intact for the checks at the end.
    const std::vector<unsigned char> forward = pattern(src, dst, bytes), reverse = pattern(dst, src, bytes);
    fill(buf.a, src, forward);
    fill(buf.b_rev, dst, reverse);
    const std::vector<unsigned char> tiny = pattern(src, dst, static_cast<size_t>(kPairLatencyBytes));
    fill(small.a, src, tiny);
    XFER_CHECK(cudaSetDevice(src));
    // fwd is created while src is current and rev while dst is current, which is why copy and
    // ms_of select that device again before using them.
    Timed fwd = make_timed();
    XFER_CHECK(cudaSetDevice(dst));
    Timed rev = make_timed();

    // Records start, queues count peer copies, then stop, so a latency sample is one window around
    // all its repeats.
    auto copy = [&](bool reverse_way, const Timed& t, void* to, const void* from, size_t n, int count) {
        XFER_CHECK(cudaSetDevice(reverse_way ? dst : src));
        XFER_CHECK(cudaEventRecord(t.start, t.stream));
        for (int i = 0; i < count; ++i)
            XFER_CHECK(cudaMemcpyPeerAsync(to, reverse_way ? src : dst, from, reverse_way ? dst : src, n, t.stream));
        XFER_CHECK(cudaEventRecord(t.stop, t.stream));
    };
    auto ms_of = [&](bool reverse_way, const Timed& t) {
        XFER_CHECK(cudaSetDevice(reverse_way ? dst : src));
        return elapsed_ms(t);
    };

    PairWay way;
    std::vector<double> uni, bi, latency;
    copy(false, fwd, buf.b, buf.a, bytes, 1);  // warm-up
    ms_of(false, fwd);
    for (int s = 0; s < plan.samples && !report::interrupted(); ++s) {
        copy(false, fwd, buf.b, buf.a, bytes, 1);
        uni.push_back(gbps(plan.size, ms_of(false, fwd)));
    }
    for (int s = 0; s < plan.samples && !report::interrupted(); ++s) {
        copy(false, fwd, buf.b, buf.a, bytes, 1);
        copy(true, rev, buf.a_rev, buf.b_rev, bytes, 1);
        // Both copies are queued before either is waited on, so they run together; 2 × size bytes
        // are divided by the longer of the two windows.
        bi.push_back(gbps(2 * plan.size, std::max(ms_of(false, fwd), ms_of(true, rev))));
    }
    for (int s = 0; s < plan.samples && !report::interrupted(); ++s) {
        copy(false, fwd, small.b, small.a, static_cast<size_t>(kPairLatencyBytes), plan.repeats);
        // Milliseconds per copy times 1000 gives microseconds; e.g. 5 ms for 100 repeats gives 50
        // µs.
        latency.push_back(1000.0 * ms_of(false, fwd) / plan.repeats);
    }
    *forward_ok = holds(buf.b, dst, forward) && (latency.empty() || holds(small.b, dst, tiny));
    *reverse_ok = bi.empty() || holds(buf.a_rev, src, reverse);
    XFER_CHECK(cudaSetDevice(src));
    destroy_timed(fwd);
    XFER_CHECK(cudaSetDevice(dst));
    destroy_timed(rev);
    // A way counts as measured only when every latency sample was taken, so zero samples or a loop
    // cut short by an interrupt leave it unmeasured.
    way.measured = !latency.empty() && static_cast<int>(latency.size()) == plan.samples;
    way.gbps = summarize(uni);
    way.bidirectional_gbps = summarize(bi);
    way.latency_us = summarize(latency);
    return way;
}

void allocate(PairBuffers& b, int src, int dst, size_t bytes)
{
    XFER_CHECK(cudaSetDevice(src));
    XFER_CHECK(cudaMalloc(&b.a, bytes));
    XFER_CHECK(cudaMalloc(&b.a_rev, bytes));
    XFER_CHECK(cudaSetDevice(dst));
    XFER_CHECK(cudaMalloc(&b.b, bytes));
    XFER_CHECK(cudaMalloc(&b.b_rev, bytes));
}

void release(PairBuffers& b)
{
    for (void* p : {b.a, b.a_rev, b.b, b.b_rev})
        XFER_CHECK(cudaFree(p));
}

}  // namespace

std::vector<PairFigure> run_pairs(const PairPlan& plan)
{
    std::vector<PairFigure> figures;
    // A reverse copy of pair (src, dst) moves data from dst to src, so its failure is recorded
    // against the pair (dst, src).
    std::vector<std::pair<int, int>> broken;  // ordered pairs a reverse copy found wrong
    for (int src : plan.devices) {
        for (int dst : plan.devices) {
            // An interrupt skips every remaining pair, so they get no figure at all.
            if (src == dst || report::interrupted())
                continue;
            if (plan.progress)
                plan.progress("GPU " + std::to_string(src) + " to GPU " + std::to_string(dst));
            PairFigure f;
            f.src = src;
            f.dst = dst;
            int can = 0;
            XFER_CHECK(cudaDeviceCanAccessPeer(&can, src, dst));
            f.peer_access = can != 0;
            PairBuffers buf, small;
            allocate(buf, src, dst, static_cast<size_t>(plan.size));
            allocate(small, src, dst, static_cast<size_t>(kPairLatencyBytes));
            // The direct way comes first and only when the runtime allows peer access; the staged
            // way always runs, reusing the same buffers.
            for (bool direct : {true, false}) {
                if (direct && !f.peer_access)
                    continue;
                if (direct)
                    set_peer_access(src, dst, true);
                bool forward_ok = true, reverse_ok = true;
                (direct ? f.peer : f.staged) = measure_way(plan, src, dst, buf, small, &forward_ok, &reverse_ok);
                // data_ok stays true only if both ways delivered the forward pattern.
                f.data_ok = f.data_ok && forward_ok;
                if (!reverse_ok)
                    broken.emplace_back(dst, src);
                if (direct)
                    set_peer_access(src, dst, false);
            }
            release(buf);
            release(small);
            figures.push_back(f);
        }
    }
    // Broken pairs are applied after the loops because the figure of the reverse pair may come
    // before or after the pair that found the fault.
    for (PairFigure& f : figures)
        if (std::find(broken.begin(), broken.end(), std::pair{f.src, f.dst}) != broken.end())
            f.data_ok = false;
    return figures;
}
