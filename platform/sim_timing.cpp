// The modelled GEMM time: one "busy until" instant per GPU, moved on by every product and waited
// for by the synchronising calls.
#include "sim_timing.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Fills the error and returns false, so a parser can refuse in one return statement.
bool refuse(SimEnvError& error, const char* name, const std::string& value, const char* why)
{
    error = {name, value, why};
    return false;
}

// A whole string as a finite double in [min, max].
bool parse_real(const std::string& text, double min, double max, double* out)
{
    // Checked first because strtod on an empty string consumes nothing and returns 0, which would
    // pass the whole-string test.
    if (text.empty())
        return false;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(value) || value < min || value > max)
        return false;
    *out = value;
    return true;
}

// The program's start, the origin of the @second of QUELVAN_SIM_SLOW.
const Clock::time_point g_origin = Clock::now();

// A device missing from busy_until reads as the clock's epoch, earlier than any issue time, so its
// first product starts when issued.
struct TimingState {
    SimTiming timing;
    std::mutex mutex;
    std::map<int, Clock::time_point> busy_until;
};

[[noreturn]] void bad_variable(const SimEnvError& e)
{
    std::fprintf(stderr, "emulated GPU platform: bad value '%s' of %s: %s\n", e.value.c_str(), e.name,
                 e.why);
    std::exit(2);
}

// Parsed on first use with the current GPU count. A bad value ends the process with exit code 2.
TimingState& state()
{
    static TimingState* instance = [] {
        auto* s = new TimingState;
        SimEnvError error;
        if (!read_sim_timing(std::getenv("QUELVAN_SIM_SLOW"), std::getenv("QUELVAN_SIM_GEMM_TFLOPS"),
                             sim_gpu_count(), s->timing, error))
            bad_variable(error);
        return s;
    }();
    return *instance;
}

}  // namespace

bool read_sim_timing(const char* slow, const char* tflops, int gpu_count, SimTiming& timing,
                     SimEnvError& error)
{
    // Reset first so that a refused or partial parse never leaves an earlier configuration in
    // place.
    timing = SimTiming{};
    if (tflops) {
        if (!parse_real(tflops, 1e-9, 1e9, &timing.tflops) || timing.tflops <= 0)
            return refuse(error, "QUELVAN_SIM_GEMM_TFLOPS", tflops,
                          "expected a positive speed in tera-operations per second, for example 0.001");
        timing.model = true;
    }
    // An empty QUELVAN_SIM_SLOW is treated like an unset one.
    if (!slow || !*slow)
        return true;
    const char* name = "QUELVAN_SIM_SLOW";
    const char* form = "expected a comma list of gpu:factor[@second], for example 1:1.3 or 1:2@10";
    std::string text = slow;
    size_t begin = 0;
    for (;;) {
        size_t end = text.find(',', begin);
        // Each item runs to the next comma or the string's end. An empty item, as in "1:2,,0:3",
        // has no colon and is refused.
        std::string item = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        size_t colon = item.find(':');
        size_t at = item.find('@');
        SimSlowdown s;
        double gpu = -1;
        // Needs an integral GPU in [0, 63], a factor in [0.01, 1000] and an optional start second
        // in [0, 1e9]. "1:2@10" gives GPU 1, factor 2, from second 10.
        if (colon == std::string::npos || !parse_real(item.substr(0, colon), 0, 63, &gpu) ||
            gpu != std::floor(gpu) ||
            !parse_real(item.substr(colon + 1, at == std::string::npos ? std::string::npos : at - colon - 1),
                        0.01, 1000, &s.factor) ||
            (at != std::string::npos && !parse_real(item.substr(at + 1), 0, 1e9, &s.from_seconds)))
            return refuse(error, name, text, form);
        s.gpu = static_cast<int>(gpu);
        if (s.gpu >= gpu_count)
            return refuse(error, name, text, "names a GPU the emulated machine does not have");
        timing.slow.push_back(s);
        if (end == std::string::npos)
            break;
        begin = end + 1;
    }
    // A slow list alone turns the model on, at the default 0.001 TFLOPS.
    timing.model = true;
    return true;
}

double sim_slow_factor(const SimTiming& timing, int gpu, double seconds)
{
    // The entry that started last wins, so "1:1.3,1:2@10" is 1.3 at first and 2 from second 10.
    double factor = 1, since = -1;
    // Using >= means an entry listed later wins a tie on start time. For "1:1.3,1:2@10", second 5
    // gives 1.3 and second 12 gives 2.
    for (const SimSlowdown& s : timing.slow)
        if (s.gpu == gpu && s.from_seconds <= seconds && s.from_seconds >= since)
            factor = s.factor, since = s.from_seconds;
    return factor;
}

void sim_occupy_device(int device, double operations, Clock::time_point issued)
{
    TimingState& s = state();
    if (!s.timing.model)
        return;
    std::lock_guard<std::mutex> lock(s.mutex);
    // A product queued behind earlier work starts when the GPU becomes free, and its slow factor
    // is taken at that start. Example: 2e9 operations at 0.001 TFLOPS take 2 s, or 2.6 s with
    // factor 1.3.
    Clock::time_point start = std::max(issued, s.busy_until[device]);
    double at = std::chrono::duration<double>(start - g_origin).count();
    double seconds = operations / (s.timing.tflops * 1e12) * sim_slow_factor(s.timing, device, at);
    s.busy_until[device] = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void sim_wait_device(int device)
{
    TimingState& s = state();
    if (!s.timing.model)
        return;
    Clock::time_point until;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        until = s.busy_until[device];
    }
    // Sleeps outside the lock until the instant read above. Products occupied after that read
    // extend busy_until without extending this wait.
    std::this_thread::sleep_until(until);
}
