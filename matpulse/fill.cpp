/*
 * Fills the host input matrices with random values of the run's element type. fill_matrix splits
 * the element count into one contiguous chunk per thread and seeds each chunk separately from
 * std::random_device. Each chunk goes through fill_matrix_worker, which picks the fill_part
 * instantiation for data_type. fill_part draws from a normal distribution for INT8 with --nd,
 * zeroes the chunk on kCC71 without --limit, and otherwise draws uniformly between the bounds that
 * get_range_start_and_end derives from --limit, --neg and the type.
 */
#include "fill.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <type_traits>
#include <vector>

#include "conversions.h"
#include "params.h"
#include "verify.h"

namespace {

// Converts a drawn double to the element type T; each of the five types fill_part is instantiated
// for has its own branch.
template <typename T>
T store(double v) {
  if constexpr (std::is_same_v<T, float>) return static_cast<float>(v);
  if constexpr (std::is_same_v<T, double>) return v;
  if constexpr (std::is_same_v<T, half_t>) return half_t{matpulse::float_to_half(static_cast<float>(v))};
  if constexpr (std::is_same_v<T, bf16_t>) return bf16_t{matpulse::double_to_bf16(v)};
  // A --limit beyond the byte range must not wrap around: truncate, then saturate.
  if constexpr (std::is_same_v<T, int8_t>) return static_cast<int8_t>(v >= 127.0 ? 127 : v <= -128.0 ? -128 : static_cast<int>(v));
}

}  // namespace

// Bounds of the uniform draw. --limit takes precedence, INT8 uses the byte range, and the other
// types use -4 or 0.1 up to 4, where safe_input_limit may lower the top for 16-bit types. For
// example, --limit 10 with --neg gives -10 to 10, and without --neg it gives 1 to 10.
void get_range_start_and_end(double& lo, double& hi) {
  if (limit_val > 0) {
    lo = allow_neg ? -static_cast<double>(limit_val) : 1.0;
    hi = limit_val;
  } else if (data_type == kINT8) {
    lo = allow_neg ? -128.0 : 1.0;
    hi = 127.0;
  } else {
    lo = allow_neg ? -4.0 : static_cast<double>(0.1f);
    hi = 4.0;
    // 16-bit results overflow at large K with the usual bound: shrink it until no sum can.
    if (data_type == kFP16 || data_type == kBF16) {
      hi = safe_input_limit(data_type, gemm_k, alpha);
      // Without --neg, lo stays at 0.1 unless hi falls below it, so lo never exceeds hi in this
      // branch.
      lo = allow_neg ? -hi : std::min(lo, hi);
    }
  }
}

template <typename T>
void fill_part(void* data, unsigned start, unsigned len, int seed) {
  T* out = static_cast<T*>(data) + start;
  std::mt19937 gen(static_cast<uint32_t>(seed));
  if constexpr (std::is_same_v<T, int8_t>) {
    if (normal_dis) {
      std::normal_distribution<double> dist(0.0, 51.0);
      for (unsigned i = 0; i < len; ++i) {
        // Rounded to an integer and then clamped, so a draw beyond the byte range such as 140.3
        // ends up as 127.
        float v = rintf(static_cast<float>(dist(gen)));
        out[i] = static_cast<int8_t>(std::clamp(v, -128.0f, 127.0f));
      }
      return;
    }
  }
  // Tested after the normal-distribution branch, so INT8 with --nd on kCC71 still gets random
  // values.
  if (device_type == kCC71 && !(limit_val > 0)) {
    std::memset(static_cast<void*>(out), 0, sizeof(T) * len);
    return;
  }
  double lo, hi;
  get_range_start_and_end(lo, hi);
  // --limit below 1 without --neg gives lo > hi; the draw still lies between the two.
  std::uniform_real_distribution<double> dist(std::min(lo, hi), std::max(lo, hi));
  for (unsigned i = 0; i < len; ++i) out[i] = store<T>(dist(gen));
}

template void fill_part<float>(void*, unsigned, unsigned, int);
template void fill_part<half_t>(void*, unsigned, unsigned, int);
template void fill_part<int8_t>(void*, unsigned, unsigned, int);
template void fill_part<bf16_t>(void*, unsigned, unsigned, int);
template void fill_part<double>(void*, unsigned, unsigned, int);

// A data_type outside the five cases leaves the chunk untouched; check_params refuses such values
// before the matrices are prepared.
void fill_matrix_worker(void* data, unsigned start, unsigned len, int seed) {
  switch (data_type) {
    case kFP32: fill_part<float>(data, start, len, seed); break;
    case kFP16: fill_part<half_t>(data, start, len, seed); break;
    case kINT8: fill_part<int8_t>(data, start, len, seed); break;
    case kBF16: fill_part<bf16_t>(data, start, len, seed); break;
    case kFP64: fill_part<double>(data, start, len, seed); break;
  }
}

void fill_matrix(void* data, unsigned count) {
  unsigned threads = static_cast<unsigned>(std::max(nthreads, 1));
  // Rounded up so the threads cover every element: 10 elements on 4 threads give chunks of 3, 3, 3
  // and 1. With more threads than elements, the later threads get a length of 0.
  unsigned chunk = (count + threads - 1) / threads;
  std::random_device device;
  std::vector<std::thread> pool;
  unsigned start = 0, remaining = count;
  for (unsigned i = 0; i < threads; ++i) {
    unsigned len = std::min(chunk, remaining);
    // Each thread gets its own seed, so the chunks differ from one another and from one run to the
    // next.
    int seed = static_cast<int>(device());
    pool.emplace_back(fill_matrix_worker, data, start, len, seed);
    start += len;
    remaining -= len;
  }
  for (auto& t : pool) t.join();
}
