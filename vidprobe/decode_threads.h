// The two threads of one decoder instance: one feeds the bit stream in, one drains decoded frames.
// A thread whose decoder or driver call fails, or whose input or frame file fails, records why and
// raises the instance's stop flag, so both threads leave and the monitor ends the instance.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include <cuda.h>
#include <cuvid.h>

#include "options.h"
#include "report.h"

extern CUvideodecoder vdec_handle[kMaxInstances];
extern CUcontext m_cuContext; // shared by every thread
extern int64_t total_frames;  // frames decoded by all instances, guarded by mutex_cnt
extern int64_t instance_frames[kMaxInstances];  // per instance, guarded by mutex_cnt
extern std::mutex mutex_cnt;

struct ThreadArgument {
    CUvideodecoder handle = nullptr;
    const RunConfig* config = nullptr;
    int index = 0;
    FILE* frameFile = nullptr; // the instance's frame file when frames are written
    std::atomic<bool> stop{false}; // raised by a failing thread or by the monitor on an interrupt
    // Each written by its own thread only and read after the join.
    std::string feederFailure;
    std::string drainerFailure;
    uint32_t damagedPackets = 0; // the decoder's count at the drainer's last status read
    InstanceTiming frameTimes;   // the drainer's: firstFrame, lastFrame and framed
};

// "<call> failed: <status> "<name>"", with a hint for the statuses a user can act on.
std::string callFailure(const char* call, CUresult status);

// Feeding thread: submits the input file in 262144-byte packets, then the end-of-stream packet.
void* task_send_bitstream(void* argument);
// Frame thread: maps every decoded frame, counts it, and appends it to the frame file.
void* get_video_frame(void* argument);
