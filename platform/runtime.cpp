// The runtime calls of the emulated GPUs. Streams run each operation when it is queued, which
// keeps stream order trivially; events take the host's steady clock at that moment, so the time
// between two events is the time the operations between them took. Under a host model
// (sim_host.h) each stream keeps a clock of the modelled copy times instead, and events read it.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <map>
#include <set>

#include <cuda_runtime_api.h>

#include "sim_config.h"
#include "sim_host.h"
#include "sim_internal.h"
#include "sim_timing.h"

// A stream has no queue, since its operations run when issued; it keeps its GPU, its creation
// flags and, under a host model, the running total of modelled copy time that events read.
struct CUstream_st {
    int device;
    unsigned int flags;
    double model_ns = 0;  // the modelled time of what the stream ran
};

// recorded stays false until cudaEventRecord, and cudaEventElapsedTime refuses an unrecorded
// event.
struct CUevent_st {
    int device;
    bool recorded = false;
    // Wall time at recording, used whenever either event lacks a model time.
    std::chrono::steady_clock::time_point at;
    double model_ns = -1;  // the stream's modelled clock when recorded; -1 without a host model
};

namespace {

// Each host thread has its own current GPU, starting at 0; cudaSetDevice changes only the calling
// thread's.
thread_local int t_device = 0;
// Per thread as well: cudaGetLastError reads and clears only the calling thread's error.
thread_local cudaError_t t_last_error = cudaSuccess;

// Live streams and events, so that a stale or foreign handle is refused instead of followed.
std::mutex g_handles_mutex;
// Created streams and events are added and destroyed ones removed before deletion, so calls check
// a handle with live() before touching its fields.
std::set<const void*> g_handles;

// Records only failures, so a later success never hides an earlier error; cudaGetLastError is the
// only reset.
cudaError_t done(cudaError_t status)
{
    if (status != cudaSuccess)
        t_last_error = status;
    return status;
}

bool live(const void* handle)
{
    std::lock_guard<std::mutex> lock(g_handles_mutex);
    return g_handles.count(handle) != 0;
}

void track(const void* handle)
{
    std::lock_guard<std::mutex> lock(g_handles_mutex);
    g_handles.insert(handle);
}

bool untrack(const void* handle)
{
    std::lock_guard<std::mutex> lock(g_handles_mutex);
    return g_handles.erase(handle) != 0;
}

// Valid ordinals run from 0 to the GPU count minus one; with no GPUs every ordinal fails.
bool valid_device(int device) { return device >= 0 && device < sim_gpu_count(); }

// Checks the pointers of a copy against the device allocations its kind names, then copies.
cudaError_t copy(void* dst, const void* src, size_t count, cudaMemcpyKind kind)
{
    // A zero-byte copy succeeds before any check, even with null pointers or an unknown kind.
    if (count == 0)
        return cudaSuccess;
    if (!dst || !src)
        return cudaErrorInvalidValue;
    // The explicit kinds are taken at their word for which side is device memory; only
    // cudaMemcpyDefault asks the allocator.
    bool dst_device = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
    bool src_device = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
    switch (kind) {
    case cudaMemcpyHostToHost:
    case cudaMemcpyHostToDevice:
    case cudaMemcpyDeviceToHost:
    case cudaMemcpyDeviceToDevice:
        break;
    case cudaMemcpyDefault:
        dst_device = sim_device_pointer(dst);
        src_device = sim_device_pointer(src);
        break;
    default:
        return cudaErrorInvalidMemcpyDirection;
    }
    // Each device side must hold count bytes within device memory; host sides are not checked.
    if ((dst_device && !sim_device_range(dst, count)) ||
        (src_device && !sim_device_range(src, count)))
        return cudaErrorInvalidValue;
    // memmove, since a device-to-device copy within one allocation may overlap.
    std::memmove(dst, src, count);
    return cudaSuccess;
}

// A null stream stands for the calling thread's current GPU.
int stream_device(cudaStream_t stream) { return stream ? stream->device : t_device; }

// --- host model: stream clocks, peer access, peer copies -------------------------------------

std::mutex g_model_mutex;
// Indexing creates a GPU's entry at 0 ns on first use.
std::map<int, double> g_null_stream_ns;  // the default stream's clock per GPU

// Under g_model_mutex because several threads may advance streams and default-stream clocks.
double model_clock(cudaStream_t stream)
{
    std::lock_guard<std::mutex> lock(g_model_mutex);
    return stream ? stream->model_ns : g_null_stream_ns[t_device];
}

void advance_clock(cudaStream_t stream, double ns)
{
    std::lock_guard<std::mutex> lock(g_model_mutex);
    (stream ? stream->model_ns : g_null_stream_ns[t_device]) += ns;
}

// A host-side copy of the stream's GPU under the host model; nothing without one.
void model_host_copy(void* dst, const void* src, size_t count, cudaStream_t stream)
{
    const SimHostModel* model = sim_host_model();
    if (!model || count == 0)
        return;
    // The link charged is the stream's GPU's, whichever GPU the device pointer belongs to.
    int device = stream_device(stream);
    const bool dst_device = sim_device_pointer(dst);
    // A host link is crossed only when exactly one side is device memory.
    if (dst_device == sim_device_pointer(src))
        return;  // host to host, or within device memory: no link crossed
    const void* host = dst_device ? src : dst;
    auto gpu = static_cast<size_t>(device);
    double ns = sim_path_ns(model->host.at(gpu), count);
    // Pageable host memory adds a staging pass: bytes over GB/s give nanoseconds, as 1 GB/s moves
    // one byte per ns, so 8,000,000 bytes at 8 GB/s add 1,000,000 ns.
    if (!sim_host_pinned(host))
        ns += static_cast<double>(count) / kPageableStagingGBps;
    advance_clock(stream, ns);
}

// Peer access the current GPU enabled, as (device, peer).
std::set<std::pair<int, int>> g_peer_access;
// Ordered pairs whose copies return wrong data from the peer_copy_result failure on.
std::set<std::pair<int, int>> g_corrupt_pairs;

bool peer_enabled(int device, int peer)
{
    std::lock_guard<std::mutex> lock(g_model_mutex);
    return g_peer_access.count({device, peer}) != 0;
}

// Whether this copy from src to dst returns wrong data: the failure entry names the n-th peer
// copy, and that ordered pair stays broken, as a faulty path would.
bool corrupt_peer_copy(int src, int dst)
{
    // Asked outside the lock and before the pair test, so each peer copy between distinct GPUs
    // counts for the failure entry, whether or not its pair is already broken.
    bool starts = sim_should_fail("peer_copy_result");
    std::lock_guard<std::mutex> lock(g_model_mutex);
    // The reverse direction is a separate pair and stays intact.
    if (starts)
        g_corrupt_pairs.insert({src, dst});
    return g_corrupt_pairs.count({src, dst}) != 0;
}

}  // namespace

extern "C" {

cudaError_t cudaGetDeviceCount(int* count)
{
    // The injected failure fires before the argument check, even for a null count.
    if (sim_should_fail("cudaGetDeviceCount"))
        return done(cudaErrorInitializationError);
    if (!count)
        return done(cudaErrorInvalidValue);
    *count = sim_gpu_count();
    // A count of 0 is written before the no-device error is returned.
    return done(*count == 0 ? cudaErrorNoDevice : cudaSuccess);
}

cudaError_t cudaSetDevice(int device)
{
    if (sim_should_fail("cudaSetDevice"))
        return done(cudaErrorInvalidDevice);
    if (!valid_device(device))
        return done(sim_gpu_count() == 0 ? cudaErrorNoDevice : cudaErrorInvalidDevice);
    // Success returns without done(), leaving any earlier error for cudaGetLastError.
    t_device = device;
    return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device)
{
    if (!device)
        return done(cudaErrorInvalidValue);
    *device = t_device;
    return cudaSuccess;
}

cudaError_t cudaDeviceGetPCIBusId(char* pciBusId, int len, int device)
{
    if (!pciBusId || len <= 0)
        return done(cudaErrorInvalidValue);
    if (!valid_device(device))
        return done(cudaErrorInvalidDevice);
    // snprintf truncates to len-1 characters and always terminates the string.
    std::snprintf(pciBusId, static_cast<size_t>(len), "%s", sim_pci_bus_id(device).c_str());
    return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device)
{
    if (sim_should_fail("cudaGetDeviceProperties"))
        return done(cudaErrorInvalidDevice);
    if (!prop)
        return done(cudaErrorInvalidValue);
    if (!valid_device(device))
        return done(cudaErrorInvalidDevice);
    const SimGpu& gpu = sim_gpu(device);
    *prop = cudaDeviceProp{};
    // The name comes from the ordinal; memory and version come from the configured GPU.
    std::snprintf(prop->name, sizeof prop->name, "Quelvan emulated GPU %d", device);
    prop->totalGlobalMem = gpu.total_bytes;
    prop->major = gpu.major;
    prop->minor = gpu.minor;
    return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize(void)
{
    if (sim_should_fail("cudaDeviceSynchronize"))
        return done(cudaErrorUnknown);
    // Queued work has already run; only the device must exist, and its modelled time pass.
    if (!valid_device(t_device))
        return done(cudaErrorNoDevice);
    // Waits out the busy time that modelled work booked for the current GPU.
    sim_wait_device(t_device);
    return cudaSuccess;
}

cudaError_t cudaMalloc(void** devPtr, size_t size)
{
    if (!devPtr)
        return done(cudaErrorInvalidValue);
    *devPtr = nullptr;
    if (sim_should_fail("cudaMalloc"))
        return done(cudaErrorMemoryAllocation);
    if (!valid_device(t_device))
        return done(cudaErrorNoDevice);
    // A zero-byte request succeeds with a null pointer, which cudaFree accepts.
    if (size == 0)
        return cudaSuccess;
    *devPtr = sim_device_alloc(t_device, size);
    // A null from the allocator becomes an allocation error, leaving *devPtr null.
    return done(*devPtr ? cudaSuccess : cudaErrorMemoryAllocation);
}

cudaError_t cudaFree(void* devPtr)
{
    if (sim_should_fail("cudaFree"))
        return done(cudaErrorUnknown);
    // Freeing null does nothing; an address the allocator does not know gives an invalid-value
    // error.
    if (!devPtr)
        return cudaSuccess;
    return done(sim_device_free(devPtr) ? cudaSuccess : cudaErrorInvalidValue);
}

cudaError_t cudaMemGetInfo(size_t* free, size_t* total)
{
    if (sim_should_fail("cudaMemGetInfo"))
        return done(cudaErrorUnknown);
    if (!free || !total)
        return done(cudaErrorInvalidValue);
    if (!valid_device(t_device))
        return done(cudaErrorNoDevice);
    *total = sim_gpu(t_device).total_bytes;
    *free = *total - sim_device_used(t_device);
    return cudaSuccess;
}

cudaError_t cudaMallocHost(void** ptr, size_t size)
{
    if (!ptr)
        return done(cudaErrorInvalidValue);
    *ptr = nullptr;
    if (sim_should_fail("cudaMallocHost"))
        return done(cudaErrorMemoryAllocation);
    if (size == 0)
        return cudaSuccess;
    *ptr = sim_host_alloc(size);
    return done(*ptr ? cudaSuccess : cudaErrorMemoryAllocation);
}

cudaError_t cudaFreeHost(void* ptr)
{
    if (sim_should_fail("cudaFreeHost"))
        return done(cudaErrorUnknown);
    if (!ptr)
        return cudaSuccess;
    return done(sim_host_free(ptr) ? cudaSuccess : cudaErrorInvalidValue);
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind)
{
    if (sim_should_fail("cudaMemcpy"))
        return done(cudaErrorUnknown);
    sim_wait_device(t_device);  // a blocking copy waits for the GPU's queued work
    return done(copy(dst, src, count, kind));
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream)
{
    if (sim_should_fail("cudaMemcpyAsync"))
        return done(cudaErrorUnknown);
    // The null stream is always accepted; any other must still be live.
    if (stream && !live(stream))
        return done(cudaErrorInvalidResourceHandle);
    cudaError_t status = copy(dst, src, count, kind);
    // Only a copy that succeeded is charged to the stream's modelled clock.
    if (status == cudaSuccess)
        model_host_copy(dst, src, count, stream);
    return done(status);
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* pStream, unsigned int flags)
{
    if (sim_should_fail("cudaStreamCreateWithFlags"))
        return done(cudaErrorUnknown);
    // Only 0 (default) and 1 (non-blocking) pass; the value is stored with the stream.
    if (!pStream || flags > cudaStreamNonBlocking)
        return done(cudaErrorInvalidValue);
    if (!valid_device(t_device))
        return done(cudaErrorNoDevice);
    *pStream = new CUstream_st{t_device, flags};
    // Tracked before returning, so every later call can check the handle.
    track(*pStream);
    return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream)
{
    if (sim_should_fail("cudaStreamDestroy"))
        return done(cudaErrorUnknown);
    // untrack fails for a handle never created or already destroyed, so a double destroy is
    // refused rather than deleting twice.
    if (!stream || !untrack(stream))
        return done(cudaErrorInvalidResourceHandle);
    delete stream;
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream)
{
    if (sim_should_fail("cudaStreamSynchronize"))
        return done(cudaErrorUnknown);
    // Nothing to wait for, as work runs when queued; only the handle is checked.
    return done(!stream || live(stream) ? cudaSuccess : cudaErrorInvalidResourceHandle);
}

cudaError_t cudaEventCreate(cudaEvent_t* event)
{
    if (sim_should_fail("cudaEventCreate"))
        return done(cudaErrorUnknown);
    if (!event)
        return done(cudaErrorInvalidValue);
    if (!valid_device(t_device))
        return done(cudaErrorNoDevice);
    *event = new CUevent_st{t_device, false, {}};
    track(*event);
    return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream)
{
    if (sim_should_fail("cudaEventRecord"))
        return done(cudaErrorUnknown);
    if (!event || !live(event) || (stream && !live(stream)))
        return done(cudaErrorInvalidResourceHandle);
    // An event belongs to the GPU current at its creation; it can only mark that GPU's streams.
    if (event->device != stream_device(stream))
        return done(cudaErrorInvalidResourceHandle);
    // Both clocks are taken at once; which one counts is decided when the elapsed time is read.
    event->at = std::chrono::steady_clock::now();
    // The null stream reads the current GPU's default-stream clock.
    event->model_ns = sim_host_model() ? model_clock(stream) : -1;
    event->recorded = true;
    return cudaSuccess;
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end)
{
    if (sim_should_fail("cudaEventElapsedTime"))
        return done(cudaErrorUnknown);
    if (!ms)
        return done(cudaErrorInvalidValue);
    if (!start || !end || !live(start) || !live(end) || !start->recorded || !end->recorded)
        return done(cudaErrorInvalidResourceHandle);
    // Model times count only when both events carry one: 2,000,000 ns and 5,500,000 ns give 3.5
    // ms. Otherwise wall times are subtracted, and an end recorded before the start gives a
    // negative result.
    if (start->model_ns >= 0 && end->model_ns >= 0)
        *ms = static_cast<float>((end->model_ns - start->model_ns) / 1e6);
    else
        *ms = std::chrono::duration<float, std::milli>(end->at - start->at).count();
    return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event)
{
    if (sim_should_fail("cudaEventDestroy"))
        return done(cudaErrorUnknown);
    // As with streams, an unknown or already destroyed event is refused.
    if (!event || !untrack(event))
        return done(cudaErrorInvalidResourceHandle);
    delete event;
    return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event)
{
    if (sim_should_fail("cudaEventSynchronize"))
        return done(cudaErrorUnknown);
    // The work before the event has already run.
    return done(event && live(event) ? cudaSuccess : cudaErrorInvalidResourceHandle);
}

// Every pair of distinct emulated GPUs can reach each other; the host model says at what cost.
cudaError_t cudaDeviceCanAccessPeer(int* canAccessPeer, int device, int peerDevice)
{
    if (sim_should_fail("cudaDeviceCanAccessPeer"))
        return done(cudaErrorUnknown);
    if (!canAccessPeer)
        return done(cudaErrorInvalidValue);
    if (!valid_device(device) || !valid_device(peerDevice))
        return done(cudaErrorInvalidDevice);
    *canAccessPeer = device != peerDevice ? 1 : 0;
    return cudaSuccess;
}

cudaError_t cudaDeviceEnablePeerAccess(int peerDevice, unsigned int flags)
{
    if (sim_should_fail("cudaDeviceEnablePeerAccess"))
        return done(cudaErrorUnknown);
    if (flags != 0)
        return done(cudaErrorInvalidValue);
    if (!valid_device(peerDevice) || !valid_device(t_device))
        return done(cudaErrorInvalidDevice);
    // Enabling access to the current GPU itself is refused as an invalid device.
    if (peerDevice == t_device)
        return done(cudaErrorInvalidDevice);
    std::lock_guard<std::mutex> lock(g_model_mutex);
    // Access is recorded one way, current GPU to peer; a second enable reports already enabled.
    if (!g_peer_access.insert({t_device, peerDevice}).second)
        return done(cudaErrorPeerAccessAlreadyEnabled);
    return cudaSuccess;
}

cudaError_t cudaDeviceDisablePeerAccess(int peerDevice)
{
    if (sim_should_fail("cudaDeviceDisablePeerAccess"))
        return done(cudaErrorUnknown);
    if (!valid_device(peerDevice))
        return done(cudaErrorInvalidDevice);
    std::lock_guard<std::mutex> lock(g_model_mutex);
    // Removes only the direction from the current GPU; a pair never enabled gives the not-enabled
    // error.
    return done(g_peer_access.erase({t_device, peerDevice}) ? cudaSuccess : cudaErrorPeerAccessNotEnabled);
}

// Direct when the source's GPU enabled access to the destination's (either way round, as the
// driver allows), else staged through host memory; both move the same bytes.
cudaError_t cudaMemcpyPeerAsync(void* dst, int dstDevice, const void* src, int srcDevice, size_t count,
                                cudaStream_t stream)
{
    if (sim_should_fail("cudaMemcpyPeerAsync"))
        return done(cudaErrorUnknown);
    if (stream && !live(stream))
        return done(cudaErrorInvalidResourceHandle);
    if (!valid_device(dstDevice) || !valid_device(srcDevice))
        return done(cudaErrorInvalidDevice);
    if (count == 0)
        return cudaSuccess;
    int dst_owner = -1, src_owner = -1;
    // Each range must lie in memory owned by the GPU the caller named for it; a mismatch is an
    // invalid value, not a device error.
    if (!dst || !src || !sim_device_range(dst, count, &dst_owner) || !sim_device_range(src, count, &src_owner) ||
        dst_owner != dstDevice || src_owner != srcDevice)
        return done(cudaErrorInvalidValue);
    // The bytes move at once whatever the path, so only the modelled time depends on peer access.
    std::memmove(dst, src, count);
    // A broken pair flips bits in the destination's middle byte, byte 4 of an 8-byte copy, so a
    // check of the copied data fails; copies within one GPU are never corrupted.
    if (srcDevice != dstDevice && corrupt_peer_copy(srcDevice, dstDevice))
        static_cast<unsigned char*>(dst)[count / 2] ^= 0x5a;
    if (const SimHostModel* model = sim_host_model()) {
        const SimPeerModel& pair = model->pairs.at(static_cast<size_t>(srcDevice)).at(static_cast<size_t>(dstDevice));
        // An entry in either direction makes the path direct; otherwise the staged path's cost is
        // charged.
        bool direct = peer_enabled(srcDevice, dstDevice) || peer_enabled(dstDevice, srcDevice);
        advance_clock(stream, sim_path_ns(direct ? pair.peer : pair.staged, count));
    }
    return cudaSuccess;
}

// 1 exactly when a host model is loaded, which is when event times come from the modelled clocks.
int quelvanSimModelledCopies(void) { return sim_host_model() ? 1 : 0; }

cudaError_t cudaGetLastError(void)
{
    // Returns the thread's latest failure and clears it, so a second call gives cudaSuccess.
    cudaError_t status = t_last_error;
    t_last_error = cudaSuccess;
    return status;
}

namespace {

struct ErrorText {
    cudaError_t code;
    const char* text;
};

// Texts of the codes this runtime returns, paired by value rather than by position.
constexpr ErrorText kErrorTexts[] = {
    {cudaSuccess, "no error"},
    {cudaErrorInvalidValue, "invalid argument"},
    {cudaErrorMemoryAllocation, "out of memory"},
    {cudaErrorInitializationError, "initialization error"},
    {cudaErrorInvalidDevicePointer, "invalid device pointer"},
    {cudaErrorInvalidMemcpyDirection, "invalid copy direction for memcpy"},
    {cudaErrorNoDevice, "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "invalid device ordinal"},
    {cudaErrorInvalidResourceHandle, "invalid resource handle"},
    {cudaErrorNotReady, "device not ready"},
    {cudaErrorPeerAccessUnsupported, "peer access is not supported between these two devices"},
    {cudaErrorPeerAccessAlreadyEnabled, "peer access is already enabled"},
    {cudaErrorPeerAccessNotEnabled, "peer access has not been enabled"},
    {cudaErrorNotSupported, "operation not supported"},
    {cudaErrorUnknown, "unknown error"},
};

// Linear scan; a code absent from the table yields null.
const ErrorText* find_error(cudaError_t error)
{
    for (const ErrorText& e : kErrorTexts)
        if (e.code == error)
            return &e;
    return nullptr;
}

}  // namespace

const char* cudaGetErrorString(cudaError_t error)
{
    const ErrorText* e = find_error(error);
    // Codes missing from the table get a fixed fallback text instead of null, so callers can
    // always print the result.
    return e ? e->text : "unrecognized error code";
}

}  // extern "C"
