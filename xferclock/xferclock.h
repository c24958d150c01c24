// The measurement of xferclock. Every runtime call in it is checked; a failed call prints
// "Cuda failure <file>:<line>: '<message>'" and ends the program with exit code 1.
#pragma once

#include <cstdint>
#include <vector>

// Called with the failure line before a failed runtime call ends the program; it may end the
// program itself (with its own status). Null: the line is printed and the status is 1.
extern void (*xfer_failure_handler)(const char* line);

// Told the size measured next, when set (a long run shows it is alive).
extern void (*xfer_progress_handler)(long long bytes);

// The check after every runtime call: on a failure of the thread's last error it prints
// "Cuda failure <file>:<line>: '<message>'" and ends the run as described above.
void check_last_error_at(const char* file, int line);
#define XFER_CHECK(call)                                 \
    do {                                                 \
        (void)(call);                                    \
        check_last_error_at(__FILE_NAME__, __LINE__);   \
    } while (0)

// The number of GPUs (a checked call).
int gpu_count_checked();

// Fills both result lists, in microseconds per copy, indexed [device position * sizes + size
// position]. mode 0 copies host to device, 1 device to host.
void run_test(const std::vector<int>& devices, const std::vector<int64_t>& sizes, int repeats,
              std::vector<float>& host_latency, std::vector<float>& gpu_latency, int mode);
