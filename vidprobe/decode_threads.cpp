/*
 * Runs two threads per decoder instance that share one ThreadArgument. task_send_bitstream reads
 * the input in fixed-size chunks and submits them as packets, resending one while the decoder
 * queue is full. get_video_frame maps each decoded frame, optionally copies it to host memory,
 * appends it to a frame file and counts it. Either thread records a failure text in its own slot
 * and raises arg->stop, which both loops check each round; the drainer pushes m_cuContext, so that
 * must be set before it starts.
 */
#include "decode_threads.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cuda_check.h"

CUvideodecoder vdec_handle[kMaxInstances];
CUcontext m_cuContext;
int64_t total_frames;
int64_t instance_frames[kMaxInstances];
// Guards total_frames and instance_frames, which are incremented together for each frame.
std::mutex mutex_cnt;

namespace {
// 256 KiB read from the input per packet.
constexpr size_t kPacketBytes = 262144;
// 10 ms, in microseconds, between submissions and before resending to a full queue.
constexpr useconds_t kRetryPause = 10000;

// Raising stop ends both threads' loops at their next check.
void fail(ThreadArgument* arg, std::string& slot, std::string why) {
    slot = std::move(why);
    arg->stop = true;
}

// The decoder's status, or false when the call failed (recorded in slot).
bool readStatus(ThreadArgument* arg, std::string& slot, CUVIDDECODESTATUS& status) {
    status = CUVIDDECODESTATUS{};
    CUresult result = cuvidGetDecodeStatus(arg->handle, &status);
    if (result == CUDA_SUCCESS) return true;
    fail(arg, slot, callFailure("cuvidGetDecodeStatus", result));
    return false;
}
} // namespace

// Yields e.g. cuvidDecodePicture failed: code "driver text", with a hint for
// CUDA_ERROR_INVALID_SOURCE.
std::string callFailure(const char* call, CUresult status) {
    std::string text = std::string(call) + " failed: " + std::to_string(int(status)) + " \"" +
                       getCudaDrvErrorString(status) + "\"";
    if (status == CUDA_ERROR_INVALID_SOURCE)
        text += " (the stream cannot be split into packets: damaged, or not of this codec)";
    return text;
}

void* task_send_bitstream(void* argument) {
    auto* arg = static_cast<ThreadArgument*>(argument);
    std::string& failure = arg->feederFailure;
    const char* path = arg->config->instances[arg->index].input;
    FILE* in = std::fopen(path, "rb");
    if (!in) {
        const int err = errno;
        std::printf("fopen file failed.%s\n", path);
        fail(arg, failure, std::string("cannot open ") + path + ": " + std::strerror(err));
        return nullptr;
    }
    CUVIDPACKET packet{};
    unsigned char* buffer = nullptr;
    // While set, the next round resends the same packet and buffer without reading more input.
    bool resubmit = false;
    while (!arg->stop) {
        CUVIDDECODESTATUS status;
        if (!readStatus(arg, failure, status)) break;
        // Finished before the end of the stream was sent: the decoder gave up on the input. The
        // next submission says why.
        const bool finishedEarly = status.status == cuvidDecodeStatus_Finished;
        if (!resubmit) {
            buffer = static_cast<unsigned char*>(std::malloc(kPacketBytes));
            if (!buffer) {
                fail(arg, failure, "out of host memory for a packet");
                break;
            }
            // A zero read without a stream error is end of file, sent as an empty end-of-stream
            // packet.
            size_t got = std::fread(buffer, 1, kPacketBytes, in);
            if (got == 0 && std::ferror(in)) {
                fail(arg, failure, std::string("cannot read ") + path + ": " + std::strerror(errno));
                break;
            }
            packet = CUVIDPACKET{};
            packet.payloadSize = static_cast<uint32_t>(got);
            packet.payload = buffer;
            packet.endOfStream = got == 0 ? 1 : 0;
            packet.timestamp = 0;
        }
        CUresult result = cuvidDecodePicture(arg->handle, &packet);
        if (result == CUDA_ERROR_NOT_READY) { // queue full: the same packet again shortly
            resubmit = true;
            usleep(kRetryPause);
            continue;
        }
        resubmit = false;
        // Released whenever the call returns anything but CUDA_ERROR_NOT_READY, accepted or not.
        std::free(buffer);
        buffer = nullptr;
        if (result != CUDA_SUCCESS) {
            fail(arg, failure, callFailure("cuvidDecodePicture", result));
            break;
        }
        // Checked after the call's own result, so a submission error wins over this generic text.
        if (finishedEarly) {
            fail(arg, failure, "the decoder stopped before the end of the stream (damaged, or not of this codec)");
            break;
        }
        usleep(kRetryPause);
        // Leaves only once the empty end-of-stream packet was accepted.
        if (packet.payloadSize == 0) break; // end of stream sent
    }
    // Frees a packet still held when stop was raised during retries.
    std::free(buffer);
    std::fclose(in);
    return nullptr;
}

namespace {
// Cuts the frame file back to its whole frames after a failed write, so a reader never finds
// half a frame at its end.
void closeFrameFile(ThreadArgument* arg, off_t wholeFrames, bool writeFailed) {
    std::string& failure = arg->drainerFailure;
    char name[32];
    std::snprintf(name, sizeof name, "test_%d.rgb", arg->index);
    if (writeFailed) {
        // Flushed first so the buffered tail is on disk before the file is cut back to wholeFrames
        // bytes.
        std::fflush(arg->frameFile);
        // A device such as /dev/full cannot be cut, and holds nothing to cut.
        if (ftruncate(fileno(arg->frameFile), wholeFrames) != 0) errno = 0;
    }
    // Only the first drainer failure is kept.
    if (std::fclose(arg->frameFile) != 0 && failure.empty())
        fail(arg, failure, std::string("cannot write frame file ") + name + ": " + std::strerror(errno));
    arg->frameFile = nullptr;
}
} // namespace

void* get_video_frame(void* argument) {
    auto* arg = static_cast<ThreadArgument*>(argument);
    std::string& failure = arg->drainerFailure;
    bool writeFrames = arg->config->frameOutput != 0;
    checkCudaErrors(cuCtxPushCurrent_v2(m_cuContext));
    CUVIDPROCPARAMS params{};
    if (writeFrames) params.copyToHost = 1;
    bool writeFailed = false;
    off_t written = 0; // bytes of whole frames in the frame file
    unsigned int width = 0;
    CUVIDDECODESTATUS status{};
    do {
        if (arg->stop) break;
        CUdeviceptr frame = 0;
        width = 0;
        // A width of 0 means no frame was ready, so this round only polls the status.
        CUresult mapped = cuvidMapVideoFrame(arg->handle, &frame, &width, &params);
        if (mapped != CUDA_SUCCESS) {
            fail(arg, failure, callFailure("cuvidMapVideoFrame", mapped));
            break;
        }
        if (width != 0) {
            InstanceTiming& times = arg->frameTimes;
            gettimeofday(&times.lastFrame, nullptr);
            if (!times.framed) times.firstFrame = times.lastFrame;
            times.framed = true;
            if (writeFrames) {
                // Three bytes per pixel: 1920 by 1080 gives 6,220,800 bytes.
                size_t bytes = size_t(width) * params.height * 3;
                void* host = std::malloc(bytes);
                if (!host) checkCudaErrors(CUDA_ERROR_OUT_OF_MEMORY);
                checkCudaErrors(cuMemcpyDtoH_v2(host, frame, bytes));
                if (std::fwrite(host, 1, bytes, arg->frameFile) != bytes) {
                    const int err = errno;
                    fail(arg, failure, "cannot write frame file test_" + std::to_string(arg->index) +
                                           ".rgb: " + std::strerror(err));
                    writeFailed = true;
                } else {
                    written += off_t(bytes);
                }
                std::free(host);
            }
            // A frame whose write failed is not counted.
            if (!writeFailed) {
                std::lock_guard<std::mutex> lock(mutex_cnt);
                ++total_frames;
                ++instance_frames[arg->index];
            }
            // Unmapped before leaving on a write failure, so no frame stays mapped.
            checkCudaErrors(cuvidUnmapVideoFrame(arg->handle, frame, 0));
            if (writeFailed) break;
        }
        if (!readStatus(arg, failure, status)) break;
        arg->damagedPackets = status.corruptPackets;
    } while (width != 0 || status.status != cuvidDecodeStatus_Finished);
    if (writeFrames) closeFrameFile(arg, written, writeFailed);
    CUcontext popped = nullptr;
    cuCtxPopCurrent_v2(&popped);
    return nullptr;
}
