// Emulated GPUs and failure injection, configured once from the environment.
#include "sim_config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim_host.h"

namespace {

// A rule for one API of QUELVAN_SIM_FAIL; count_call raises calls under SimConfig's mutex and
// compares it with at.
struct FailRule {
    long long at = 1;      // 1-based call number that fails
    long long calls = 0;   // calls counted so far
};

// Built once by config() and never deleted; gpus, rules and the keys of fail are fixed from then
// on, and only the call counters change.
struct SimConfig {
    std::vector<SimGpu> gpus;
    SimRules rules = SimRules::generic;
    std::map<std::string, FailRule> fail;
    std::mutex mutex;  // guards the call counters
};

// Exits with status 2, so a bad variable stops the program at the first call that reads the
// configuration.
[[noreturn]] void bad_variable(const SimEnvError& e)
{
    std::fprintf(stderr, "emulated GPU platform: bad value '%s' of %s: %s\n", e.value.c_str(), e.name,
                 e.why);
    std::exit(2);
}

// Returns false so that a parser can refuse with a single return statement.
bool refuse(SimEnvError& error, const char* name, const std::string& value, const char* why)
{
    error = {name, value, why};
    return false;
}

// Always yields at least one item: "" gives one empty item, "a,,b" gives "a", "", "b". On the last
// item end is npos, and substr clamps the length to the rest of the text.
std::vector<std::string> split(const std::string& text, char sep)
{
    std::vector<std::string> items;
    size_t begin = 0;
    for (;;) {
        size_t end = text.find(sep, begin);
        items.push_back(text.substr(begin, end - begin));
        if (end == std::string::npos)
            return items;
        begin = end + 1;
    }
}

// A whole decimal number in [min, max], or false.
bool parse_number(const std::string& text, long long min, long long max, long long* out)
{
    // At most 18 digits keeps std::stoll within long long, so it never throws. The digit loop
    // refuses signs, spaces and "", so "-1" and "+1" fail.
    if (text.empty() || text.size() > 18)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    // Leading zeros are accepted: "08" reads as 8.
    long long value = std::stoll(text);
    if (value < min || value > max)
        return false;
    *out = value;
    return true;
}

bool read_capabilities(const std::string& text, SimSettings& settings, SimEnvError& error)
{
    const char* name = "QUELVAN_SIM_CC";
    std::vector<std::string> items = split(text, ',');
    // With zero GPUs a single value passes without being checked, because the loop below does not
    // run.
    if (items.size() != 1 && items.size() != settings.gpus.size())
        return refuse(error, name, text, "give one value or one per GPU");
    for (size_t i = 0; i < settings.gpus.size(); ++i) {
        // One value applies to every GPU. With two GPUs, "8.0,9.0" gives GPU 0 8.0 and GPU 1 9.0.
        const std::string& item = items.size() == 1 ? items[0] : items[i];
        size_t dot = item.find('.');
        long long major = 0, minor = 0;
        // The split is at the first dot and the minor is one digit: "8.10" and "8.0.1" are
        // refused, while "12.0" is accepted.
        if (dot == std::string::npos || !parse_number(item.substr(0, dot), 1, 99, &major) ||
            !parse_number(item.substr(dot + 1), 0, 9, &minor))
            return refuse(error, name, text, "expected major.minor, for example 8.0");
        settings.gpus[i].major = static_cast<int>(major);
        settings.gpus[i].minor = static_cast<int>(minor);
    }
    return true;
}

bool read_failures(const std::string& text, SimSettings& settings, SimEnvError& error)
{
    // Needed because split("") yields one empty item, which the empty-API check would refuse.
    if (text.empty())
        return true;
    for (const std::string& item : split(text, ',')) {
        size_t at = item.find('@');
        // With no '@', substr(0, npos) takes the whole item, and the call number stays 1.
        std::string api = item.substr(0, at);
        long long call = 1;
        if (api.empty() ||
            (at != std::string::npos && !parse_number(item.substr(at + 1), 1, 1LL << 40, &call)))
            return refuse(error, "QUELVAN_SIM_FAIL", text, "expected a comma list of api[@n] with n >= 1");
        long long gpu = 0;
        // rfind(prefix, 0) == 0 tests for the prefix, and substr(12) skips the 12 characters of
        // "gemm_result:". The GPU index must be below the GPU count. A plain "gemm_result" is not
        // checked here.
        if (api.rfind("gemm_result:", 0) == 0 &&
            (!parse_number(api.substr(12), 0, 63, &gpu) || gpu >= static_cast<long long>(settings.gpus.size())))
            return refuse(error, "QUELVAN_SIM_FAIL", text, "gemm_result:G needs the index of an emulated GPU");
        // A repeated API keeps its last entry: "cudaMalloc@2,cudaMalloc@5" fails only the fifth
        // call.
        settings.fail_at[api] = call;
    }
    return true;
}

SimConfig& config()
{
    // The static local is initialised once, even when several threads make the first call at the
    // same time.
    static SimConfig* instance = [] {
        SimSettings settings;
        SimEnvError error;
        // Over a host with Quelvan GPUs the emulated GPUs are those.
        const SimHostModel* host = sim_host_model();
        // With a host model, the GPU count is the number of host bus ids and QUELVAN_SIM_GPUS is
        // ignored. host_gpus stays alive through the call because c_str points into it.
        const std::string host_gpus = host ? std::to_string(host->bus_ids.size()) : "";
        if (!read_sim_settings(host ? host_gpus.c_str() : std::getenv("QUELVAN_SIM_GPUS"), std::getenv("QUELVAN_SIM_CC"),
                               std::getenv("QUELVAN_SIM_MEM_MB"), std::getenv("QUELVAN_SIM_FAIL"),
                               std::getenv("QUELVAN_SIM_RULES"), settings, error))
            bad_variable(error);
        auto* c = new SimConfig;
        c->gpus = std::move(settings.gpus);
        // Only the failing number is copied; every counter starts at 0.
        for (const auto& [api, at] : settings.fail_at)
            c->fail[api].at = at;
        c->rules = settings.rules;
        return c;
    }();
    return *instance;
}

// Counts one call of `api`; returns the 1-based call number and the rule's failing number, or
// 0 when no rule names the API.
long long count_call(const char* api, long long* at)
{
    SimConfig& c = config();
    // fail is never changed after config() builds it, so testing for emptiness without the lock is
    // enough, and calls skip locking when no failure is configured.
    if (c.fail.empty())
        return 0;
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.fail.find(api);
    if (it == c.fail.end())
        return 0;
    *at = it->second.at;
    // The pre-increment makes the first call return 1.
    return ++it->second.calls;
}

}  // namespace

// Capabilities and failures are read last because both need the GPU count.
bool read_sim_settings(const char* gpus, const char* cc, const char* mem_mb, const char* fail,
                       const char* rules, SimSettings& settings, SimEnvError& error)
{
    const std::string rules_text = rules ? rules : "generic";
    if (rules_text == "nvidia")
        settings.rules = SimRules::nvidia;
    else if (rules_text != "generic")
        return refuse(error, "QUELVAN_SIM_RULES", rules_text, "expected generic or nvidia");
    long long count = 0, mib = 0;
    const std::string gpus_text = gpus ? gpus : "1", mem_text = mem_mb ? mem_mb : "16384";
    if (!parse_number(gpus_text, 0, 64, &count))
        return refuse(error, "QUELVAN_SIM_GPUS", gpus_text, "expected a GPU count from 0 to 64");
    // The largest allowed value, 2^24 MiB, shifted by 20 gives 2^44 bytes, which fits in size_t.
    // The default of 16384 MiB gives 17179869184 bytes.
    if (!parse_number(mem_text, 1, 1LL << 24, &mib))
        return refuse(error, "QUELVAN_SIM_MEM_MB", mem_text, "expected MiB from 1 to 16777216");
    settings.gpus.assign(static_cast<size_t>(count), SimGpu{});
    for (SimGpu& gpu : settings.gpus)
        gpu.total_bytes = static_cast<size_t>(mib) << 20;
    // Failures are read only if the capabilities are valid.
    return read_capabilities(cc ? cc : "8.0", settings, error) && read_failures(fail ? fail : "", settings, error);
}

int sim_gpu_count() { return static_cast<int>(config().gpus.size()); }

// at() throws std::out_of_range for an index outside the GPUs.
const SimGpu& sim_gpu(int index) { return config().gpus.at(static_cast<size_t>(index)); }

std::string sim_pci_bus_id(int index)
{
    if (const SimHostModel* host = sim_host_model())
        return host->bus_ids.at(static_cast<size_t>(index));
    char text[16];
    // The index is masked to one byte: index 0 gives "0000:01:00.0" and index 254 gives
    // "0000:ff:00.0". The result has 12 characters plus the terminator, which fits in 16.
    std::snprintf(text, sizeof text, "0000:%02x:00.0", (index + 1) & 0xff);
    return text;
}
SimRules sim_rules() { return config().rules; }

bool sim_should_fail(const char* api)
{
    long long at = 0;
    long long call = count_call(api, &at);
    // True only on exactly the at-th call; the calls before and after it succeed.
    return call != 0 && call == at;
}

bool sim_corrupt_gemm()
{
    long long at = 0;
    long long call = count_call("gemm_result", &at);
    // The >= test corrupts every GEMM from the at-th on. A gemm_result:G entry alone does not
    // count here, because the key differs.
    return call != 0 && call >= at;
}

// --- Video decoding engines ---

bool read_decode_capacity(const char* text, SimDecodeCapacity& capacity, SimEnvError& error)
{
    // Resetting first means an unset variable leaves engines at 0, which means no limit.
    capacity = SimDecodeCapacity{};
    if (!text)
        return true;
    const std::string value = text;
    const size_t colon = value.find(':');
    long long engines = 0, fps = 0;
    // "2:100" gives 2 engines at 100.0 frames per second; a value without a colon is refused.
    if (colon == std::string::npos || !parse_number(value.substr(0, colon), 1, 256, &engines) ||
        !parse_number(value.substr(colon + 1), 1, 1000000, &fps))
        return refuse(error, "QUELVAN_SIM_DECODE_CAPACITY", value,
                      "expected ENGINES:FPS, engines 1 to 256 and frames per second 1 to 1000000, for example 2:100");
    capacity.engines = static_cast<int>(engines);
    capacity.fps = static_cast<double>(fps);
    return true;
}

const SimDecodeCapacity& sim_decode_capacity()
{
    // Read once at the first call; a bad value exits there.
    static const SimDecodeCapacity capacity = [] {
        SimDecodeCapacity c;
        SimEnvError error;
        if (!read_decode_capacity(std::getenv("QUELVAN_SIM_DECODE_CAPACITY"), c, error))
            bad_variable(error);
        return c;
    }();
    return capacity;
}

bool sim_corrupt_gemm_on(int device)
{
    long long at = 0;
    // Each device has its own key and counter, and the == test corrupts only one GEMM of that
    // device.
    long long call = count_call(("gemm_result:" + std::to_string(device)).c_str(), &at);
    return call != 0 && call == at;
}
