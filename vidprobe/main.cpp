// vidprobe: runs several video decoder instances side by side on one GPU and reports the frame
// rates; with -r every decoded frame is also written to test_<instance>.rgb; with --sweep it runs
// rising instance counts of one input and finds the count where the total rate stops rising.
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "cuda_check.h"
#include "decode_threads.h"
#include "json_output.h"
#include "metrics_output.h"
#include "options.h"
#include "report.h"
#include "report/gpu_identity.h"
#include "report/interrupt.h"
#include "report/stdout_check.h"
#include "sweep.h"

namespace {

RunConfig config; // zero-filled before the options are read; large, so not on the stack

struct Instance {
    ThreadArgument argument;
    pthread_t feeder{};
    pthread_t drainer{};
    bool started = false;
    bool finished = false;
    bool running = false;
    InstanceTiming timing;
    std::string failure; // of the monitor's own calls
};

void fillCreateInfo(CUVIDDECODECREATEINFO& info, const InstanceSettings& s, int n) {
    info.bsMode = s.bsMode;
    info.codec = s.codec;
    info.bsSize = s.bsSize;
    info.wtlFormat = s.wtlFormat;
    info.n = n;
    info.cbcrInterleave = s.cbcrInterleave;
    info.nv21 = s.nv21;
    std::memcpy(info.outputPath, s.output, sizeof info.outputPath); // NUL-padded by the parser
    info.scaleWidth = s.scaleWidth;
    info.scaleHeight = s.scaleHeight;
    info.secondaryAxi = s.secondaryAxi;
    info.disableReorder = s.disableReorder;
}

// Notes the start when the decoder reports 1 and the instance is not yet marked running. 0 when
// the status cannot be read (the failure is recorded and the instance told to stop).
uint32_t observe(Instance& in, CUvideodecoder handle) {
    CUVIDDECODESTATUS status{};
    CUresult result = cuvidGetDecodeStatus(handle, &status);
    if (result != CUDA_SUCCESS) {
        if (in.failure.empty()) in.failure = callFailure("cuvidGetDecodeStatus", result);
        in.argument.stop = true;
        return 0;
    }
    if (status.status == cuvidDecodeStatus_Decoding && !in.running) {
        gettimeofday(&in.timing.start, nullptr);
        in.timing.started = in.running = true;
    }
    return status.status;
}

// A run of a few seconds or more shows on a terminal that it is alive; standard error, so a
// document on standard output is never touched.
class Progress {
public:
    explicit Progress(unsigned instances) : instances_(instances), shown_(isatty(STDERR_FILENO) == 1) {
        gettimeofday(&start_, nullptr);
    }
    void tick() {
        if (!shown_) return;
        timeval now;
        gettimeofday(&now, nullptr);
        const long seconds = now.tv_sec - start_.tv_sec;
        if (seconds < 2 || seconds == last_) return;
        last_ = seconds;
        int64_t frames = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_cnt);
            frames = total_frames;
        }
        std::fprintf(stderr, "\rvidprobe: %ld s, %ld frames decoded by %u instance%s ", seconds,
                     static_cast<long>(frames), instances_, instances_ == 1 ? "" : "s");
        drawn_ = true;
    }
    ~Progress() {
        if (drawn_) std::fprintf(stderr, "\r\033[K");
    }

private:
    unsigned instances_;
    bool shown_;
    bool drawn_ = false;
    long last_ = 0;
    timeval start_{};
};

// Watches every started instance until its decoder reports the end, one of its threads failed or
// the run is interrupted; then joins its threads and destroys its decoder.
void monitor(std::vector<Instance>& instances, unsigned startedCount) {
    usleep(10);
    Progress progress(startedCount);
    unsigned finishedCount = 0;
    while (finishedCount < startedCount) {
        progress.tick();
        const bool interrupted = report::interrupted();
        for (size_t k = 0; k < instances.size(); ++k) {
            Instance& in = instances[k];
            if (!vdec_handle[k] || in.finished) continue;
            if (interrupted) in.argument.stop = true;
            const bool ended = in.argument.stop || observe(in, vdec_handle[k]) == cuvidDecodeStatus_Finished;
            if (!ended) continue;
            if (in.running && !in.argument.stop) {
                gettimeofday(&in.timing.end, nullptr);
                in.timing.ended = true;
            }
            in.running = false;
            if (in.started) {
                pthread_join(in.feeder, nullptr);
                pthread_join(in.drainer, nullptr);
            }
            CUresult destroyed = cuvidDestroyDecoder(vdec_handle[k]);
            if (destroyed != CUDA_SUCCESS) {
                if (in.failure.empty()) in.failure = callFailure("cuvidDestroyDecoder", destroyed);
                cuvidDestroyDecoder(vdec_handle[k]); // once more, so its thread and memory are not left behind
            }
            vdec_handle[k] = nullptr;
            in.finished = true;
            ++finishedCount;
        }
    }
}

void finish() {
    std::printf("finished decode, destory context.\n");
    checkCudaErrors(cuCtxDestroy_v2(m_cuContext));
}

// --json: the human text goes to standard error while the run lasts, and the document alone to
// standard output.
std::unique_ptr<report::StdoutToStderr> g_toStderr;
// The GPU the run decodes on, once the driver has named it.
std::optional<int> g_gpu;
std::optional<std::string> g_busId;

// The document and the metrics of a run, whatever its end.
void emit(VidResult r) {
    r.gpu = g_gpu;
    r.pciBusId = g_busId;
    if (config.json) {
        g_toStderr.reset();
        // Left in stdio's buffer: the flush on the way out of main reports a failed write with
        // its reason.
        const std::string text =
            vidprobeDocument(r).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        std::fputs(text.c_str(), stdout);
    }
    if (config.promFile) report::writeMetrics(config.promFile, vidprobeMetrics(r, config), "vidprobe");
}

// The end of a run that stopped early: today's status, or 2 under --strict.
int stopped(int status, const std::string& reason) {
    VidResult r;
    r.error = reason;
    emit(r);
    return config.strict ? report::exitCode(report::Status::Unknown) : status;
}

void onDriverFailure(const char* line) {
    std::fflush(nullptr);
    std::_Exit(report::finishStdout("vidprobe", stopped(1, line)));
}

int interruptedExit() {
    const int sig = report::interruptSignal();
    std::fprintf(stderr, "vidprobe: interrupted by %s\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
    VidResult r;
    r.error = std::string("interrupted by ") + (sig == SIGINT ? "SIGINT" : "SIGTERM");
    emit(r);
    return 128 + sig;
}

// Notes which GPU the run uses: its bus ID and its place in bus order among all GPUs.
void identifyGpu(CUdevice device, int gpuCount) {
    std::vector<std::string> all;
    std::string mine;
    for (int i = 0; i < gpuCount; ++i) {
        char text[32] = "";
        if (cuDeviceGetPCIBusId(text, sizeof text, i) != CUDA_SUCCESS) continue;
        all.push_back(text);
        if (i == device) mine = text;
    }
    const std::string bus = report::normalBusId(mine);
    if (bus.empty()) return;
    g_busId = bus;
    g_gpu = report::busOrderIndex(all, bus);
}

// Creates the decoders of the first `count` instances, runs them to their end and collects what
// they left. False when a thread could not start or a signal stopped the round (the run is over;
// exitCode says how).
bool runRound(unsigned count, std::vector<Instance>& instances, RoundOutcome& round, int& exitCode) {
    {
        std::lock_guard<std::mutex> lock(mutex_cnt);
        total_frames = 0;
        std::fill(instance_frames, instance_frames + count, 0);
    }
    CUVIDDECODECREATEINFO info{};
    round.created.assign(count, false);
    for (unsigned k = 0; k < count; ++k) {
        fillCreateInfo(info, config.instances[k], config.n);
        CUresult result = cuvidCreateDecoder(m_cuContext, &vdec_handle[k], &info);
        if (result != CUDA_SUCCESS) {
            std::printf("Failed to cuvidCreateDecoder ret: %d\n", result);
            vdec_handle[k] = nullptr;
        }
        round.created[k] = vdec_handle[k] != nullptr;
    }

    unsigned startedCount = 0;
    for (unsigned k = 0; k < count; ++k) {
        if (!vdec_handle[k]) continue;
        Instance& in = instances[k];
        in.argument.handle = vdec_handle[k];
        in.argument.config = &config;
        in.argument.index = static_cast<int>(k);
        // A short stream on a busy host can finish before the monitor's first pass; looking once
        // as the threads start keeps such an instance in the rate.
        observe(in, vdec_handle[k]);
        int err = pthread_create(&in.feeder, nullptr, task_send_bitstream, &in.argument);
        if (err == 0) {
            err = pthread_create(&in.drainer, nullptr, get_video_frame, &in.argument);
            if (err != 0) { // the feeder alone must not outlive the run
                in.argument.stop = true;
                pthread_join(in.feeder, nullptr);
            }
        }
        if (err != 0) {
            std::printf("Failed to pthread_create ret: %d\n", err);
            // The decoders without threads go first, so the monitor waits for the started ones.
            for (unsigned j = k; j < count; ++j) {
                if (vdec_handle[j]) cuvidDestroyDecoder(vdec_handle[j]);
                vdec_handle[j] = nullptr;
            }
            for (Instance& other : instances) other.argument.stop = true;
            monitor(instances, startedCount);
            finish();
            exitCode = stopped(0, "cannot start a decoding thread");
            return false;
        }
        in.started = true;
        ++startedCount;
    }

    monitor(instances, startedCount);

    for (Instance& in : instances) // files of instances that never ran
        if (in.argument.frameFile) std::fclose(in.argument.frameFile);

    for (unsigned k = 0; k < count; ++k) {
        const Instance& in = instances[k];
        InstanceTiming timing = in.timing;
        timing.firstFrame = in.argument.frameTimes.firstFrame;
        timing.lastFrame = in.argument.frameTimes.lastFrame;
        timing.framed = in.argument.frameTimes.framed;
        round.timings.push_back(timing);
        round.damagedPackets.push_back(in.argument.damagedPackets);
        // The first failure is the cause; what the other thread saw follows from it.
        const std::string& why = !in.argument.feederFailure.empty() ? in.argument.feederFailure
                                 : !in.argument.drainerFailure.empty() ? in.argument.drainerFailure
                                                                       : in.failure;
        round.failures.push_back(why);
    }
    if (report::interrupted()) {
        checkCudaErrors(cuCtxDestroy_v2(m_cuContext));
        exitCode = interruptedExit();
        return false;
    }
    round.frames.assign(instance_frames, instance_frames + count);
    round.rate = computeRate(round.timings, total_frames);
    return true;
}

// What went wrong with each instance, and the damage it met, on standard error.
void reportInstances(const VidResult& r) {
    for (const InstanceResult& in : r.instances) {
        if (in.damagedPackets > 0)
            std::fprintf(stderr, "vidprobe: instance %d: %u damaged packets in %s\n", in.index, in.damagedPackets,
                         in.input.c_str());
        if (in.error && in.decoder) std::fprintf(stderr, "vidprobe: instance %d: %s\n", in.index, in.error->c_str());
    }
}

int runOnce(std::vector<Instance>& instances) {
    const unsigned count = config.instanceCount;
    RoundOutcome round;
    int exitCode = 0;
    if (!runRound(count, instances, round, exitCode)) return exitCode;
    const VidResult result = collectResult(config, round);
    reportInstances(result);
    if (count != 0) printRate(stdout, round.rate);
    finish();
    emit(result);
    return config.strict ? report::exitCode(result.status) : 0;
}

int runSweep() {
    VidResult result;
    SweepResult sweep;
    for (unsigned i = 0; i < config.sweepLength; ++i) {
        const unsigned count = config.sweepCounts[i];
        for (unsigned k = 1; k < count; ++k) config.instances[k] = config.instances[0];
        config.instanceCount = count;
        std::vector<Instance> instances(count);
        RoundOutcome round;
        int exitCode = 0;
        if (!runRound(count, instances, round, exitCode)) return exitCode;
        result = collectResult(config, round);
        SweepPoint point;
        point.instances = count;
        point.frames = result.totalFrames;
        point.fps = spanRate(round.timings, result.totalFrames);
        if (point.fps) point.perInstanceFps = *point.fps / count;
        point.failed = result.status == report::Status::Unknown;
        reportInstances(result);
        printSweepPoint(stdout, point);
        sweep.points.push_back(point);
        if (point.failed) break; // more instances of the same input fail the same way
    }
    sweep.knee = findKnee(sweep.points, kKneeTolerancePercent);
    printKnee(stdout, sweep);
    finish();
    // The rate judged against --min-fps is the best of the sweep.
    if (result.status != report::Status::Unknown && result.minFps) {
        double best = 0;
        for (const SweepPoint& p : sweep.points) best = std::max(best, p.fps.value_or(0));
        result.status = best >= *result.minFps ? report::Status::Ok : report::Status::Critical;
        result.error = best >= *result.minFps ? std::nullopt : std::optional<std::string>("best total fps below --min-fps");
    }
    result.sweep = sweep;
    emit(result);
    return config.strict ? report::exitCode(result.status) : 0;
}

int run(int argc, char** argv) {
    std::string error;
    std::vector<std::string> ignored;
    const ParseResult parsed = parseOptions(argc, argv, config, error, &ignored);
    if (parsed == ParseResult::Help) {
        printHelp(stdout, argv[0]);
        return 0;
    }
    for (const std::string& word : ignored) std::fprintf(stderr, "vidprobe: ignoring argument '%s'\n", word.c_str());
    if (config.sweepLength > 0 && config.frameOutput && error.empty())
        error = "--sweep measures decoding alone: leave out -r";
    if (parsed == ParseResult::Refused || !error.empty()) {
        std::fprintf(stderr, "vidprobe: %s\n", error.c_str());
        stopped(1, error);
        return 1;
    }
    const unsigned count = config.instanceCount;
    if (config.json || config.strict || config.promFile) cuda_failure_handler = onDriverFailure;
    if (config.json) g_toStderr = std::make_unique<report::StdoutToStderr>();

    for (unsigned k = 0; k < count; ++k) {
        struct stat st;
        if (stat(config.instances[k].input, &st) != 0) {
            std::printf("decode file does not exists.\n");
            return stopped(0, std::string("decode file does not exist: ") + config.instances[k].input);
        }
    }

    std::vector<Instance> instances(config.sweepLength > 0 ? 0 : count);
    // Frame files are opened before any decoder starts, so an unwritable one stops the run
    // before work is lost.
    if (config.frameOutput) {
        for (unsigned k = 0; k < count; ++k) {
            char name[32];
            std::snprintf(name, sizeof name, "test_%u.rgb", k);
            instances[k].argument.frameFile = std::fopen(name, "wb+");
            if (!instances[k].argument.frameFile) {
                std::fprintf(stderr, "vidprobe: cannot open frame file %s: %s\n", name,
                             std::strerror(errno));
                return stopped(1, std::string("cannot open frame file ") + name);
            }
        }
    }

    checkCudaErrors(cuInit(0));
    int gpuCount = 0;
    checkCudaErrors(cuDeviceGetCount(&gpuCount));
    std::printf("number of Gpu : %d\n", gpuCount);
    CUdevice device = 0;
    checkCudaErrors(cuDeviceGet(&device, config.minor));
    std::printf("cuDeviceGet is: %d\n", device);
    char name[80] = {};
    checkCudaErrors(cuDeviceGetName(name, sizeof name, device));
    std::printf("GPU in use: %s\n", name);
    checkCudaErrors(cuCtxCreate_v2(&m_cuContext, 0, device));
    identifyGpu(device, gpuCount);

    return config.sweepLength > 0 ? runSweep() : runOnce(instances);
}

} // namespace

int main(int argc, char** argv) {
    report::installInterruptHandlers();
    return report::finishStdout("vidprobe", run(argc, argv));
}
