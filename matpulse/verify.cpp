/*
 * Checks a GPU product against the host reference FC, which holds doubles, and prints the --prt
 * matrices. verify_results copies C back from the device, then switches on data_type to
 * verify_and_print. That function optionally prints the matrices and calls verify_matrix, which
 * compares element by element in column-major order. verify_matrix lists the first
 * kMaxMismatchLines mismatches, counts the rest, and on overflow of a 16-bit type suggests a
 * --limit taken from safe_input_limit. All templates are instantiated explicitly for the five
 * element types.
 */
#include "verify.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <cuda_runtime.h>

#include "conversions.h"
#include "matrices.h"
#include "params.h"

namespace {

// The relative error allowed against the reference: INT8 must match exactly, and BF16 gets ten
// times the room of the other floating types.
double tolerance() {
  switch (data_type) {
    case kBF16: return 0.01;
    case kINT8: return 0.0;
    default: return 0.001;
  }
}

// The largest finite value of each floating element type.
template <typename T>
double largest_finite() {
  // Only float and double go through numeric_limits; the two 16-bit types return fixed maxima.
  if constexpr (std::is_same_v<T, half_t>)
    return 65504.0;
  else if constexpr (std::is_same_v<T, bf16_t>)
    return 3.3895313892515355e38;
  else
    return std::numeric_limits<T>::max();
}

template <typename T>
bool verify_and_print(const void* gpu_c) {
  const T* gpu = static_cast<const T*>(gpu_c);
  if (print_mat) pirntMatrices(gpu);
  // FC is the reference, gemm_m by gemm_n, column-major like the GPU result.
  return verify_matrix(gpu, static_cast<const double*>(FC.data), static_cast<int>(gemm_m), static_cast<int>(gemm_n));
}

}  // namespace

// Example: FP16 with k = 16384 and alpha = 1 gives sqrt(32752 / 16384) ≈ 1.414, under the cap of
// 4. BF16's huge range always reaches the cap, and every other type returns 0.
double safe_input_limit(uint32_t type, double k, double alpha) {
  double largest = type == kFP16 ? 65504.0 : type == kBF16 ? 3.3895313892515355e38 : 0;
  if (largest == 0) return 0;
  // Every sum holds k products of two inputs of at most the bound; keep half the range spare
  // for the rounding of the inputs and of the sum.
  double bound = std::sqrt(0.5 * largest / (std::max(k, 1.0) * std::max(std::fabs(alpha), 1e-30)));
  return std::min(bound, 4.0);
}

template <typename T>
bool verify_matrix(const T* gpu, const double* ref, int rows, int cols) {
  bool pass = true;
  long long mismatches = 0;  // beyond kMaxMismatchLines they are counted, not listed
  bool overflow = false;  // a value beyond the element type's range
  const double tol = tolerance();
  for (int i = 0; i < cols; ++i) {
    for (int j = 0; j < rows; ++j) {
      // Element (row j, column i) sits at j + rows * i and is printed 1-based, so idx 0 is
      // result[1, 1].
      int idx = j + rows * i;
      double r = ref[idx];
      if constexpr (std::is_same_v<T, int8_t>) {
        // The && means the count grows only on a mismatch; past the 10th, the element fails the
        // run without a line. The reference is truncated toward zero by the cast.
        if (gpu[idx] != static_cast<int>(r) && ++mismatches > kMaxMismatchLines) {
          pass = false;
        } else if (gpu[idx] != static_cast<int>(r)) {
          std::printf("Error: result[%d, %d] = %d, but  ref[%d, %d] = %d   idx=%d\n", j + 1, i + 1, gpu[idx], j + 1,
                      i + 1, static_cast<int>(r), idx);
          pass = false;
        }
      } else {
        double g = to_double(gpu[idx]);
        // Dividing by |g| only when it exceeds 1 makes small values judged by absolute error: g =
        // 0.5 against r = 0.5004 is off by 0.0004 and passes.
        double d = std::fabs(g) > 1 ? g : 1.0;
        // A comparison with NaN is false: an infinite or NaN result must fail by itself.
        bool lost = !std::isfinite(g) && std::isfinite(r);
        // This flag only chooses whether the hint line is printed; it never fails an element by
        // itself.
        if (!std::isfinite(g) || std::fabs(r) > largest_finite<T>()) overflow = true;
        const bool wrong = lost || std::fabs((g - r) / d) > tol;
        if (wrong && ++mismatches > kMaxMismatchLines) {
          pass = false;
        } else if (wrong) {
          std::printf("Error: result[%d, %d] = %f, but  ref[%d, %d] = %f   idx=%d\n", j + 1, i + 1, g, j + 1, i + 1, r,
                      idx);
          pass = false;
        }
      }
    }
  }
  // With 16 mismatches, 10 are listed and this prints "6 more".
  if (mismatches > kMaxMismatchLines)
    std::printf("... and %lld more mismatching elements\n", mismatches - kMaxMismatchLines);
  if (!pass && overflow) {
    // Name a bound that works: --limit X draws from [1, X] without --neg, so below 1 it needs --neg.
    const double safe = std::floor(safe_input_limit(data_type, gemm_k, alpha) * 100) / 100;
    std::printf("The results overflow %s (largest finite value %g): use %s--limit %g or less.\n",
                data_type_str[data_type], largest_finite<T>(), safe < 1 && !allow_neg ? "--neg " : "", safe);
  }
  std::printf(pass ? "PASS!\n" : "FAIL!\n");
  return pass;
}

template <typename T>
void printMatrix_Intx(const char* name, const T* data, int rows, int cols, int ld) {
  std::string text = std::string(name) + " =\n";
  char cell[64];
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      // The offset is computed in size_t, so ld * c does not overflow int on large matrices.
      const T& v = data[r + static_cast<size_t>(ld) * c];
      if constexpr (std::is_same_v<T, int8_t>)
        std::snprintf(cell, sizeof cell, " %4d", v);
      else
        std::snprintf(cell, sizeof cell, " %7.3f", to_double(v));
      text += cell;
    }
    text += "\n";
  }
  std::fputs(text.c_str(), stdout);
}

template <typename T>
void pirntMatrices(const T* gpu_c) {
  // Rows and columns are those of the stored buffers, so a transposed A shows K rows of M columns.
  printMatrix_Intx("A", static_cast<const T*>(MA.data), MA.rows, MA.cols, MA.rows);
  printMatrix_Intx("B", static_cast<const T*>(MB.data), MB.rows, MB.cols, MB.rows);
  int m = static_cast<int>(gemm_m), n = static_cast<int>(gemm_n);
  printMatrix_Intx("gemm_C_gpu", gpu_c, m, n, m);
  printMatrix_Intx("gemm_C_cpu", static_cast<const double*>(FC.data), m, n, m);
}

// Only these five element types are instantiated; any other T fails to link.
#define MATPULSE_VERIFY_TYPES(T)                                             \
  template bool verify_matrix<T>(const T*, const double*, int, int);       \
  template void pirntMatrices<T>(const T*);                                 \
  template void printMatrix_Intx<T>(const char*, const T*, int, int, int);
MATPULSE_VERIFY_TYPES(float)
MATPULSE_VERIFY_TYPES(half_t)
MATPULSE_VERIFY_TYPES(int8_t)
MATPULSE_VERIFY_TYPES(bf16_t)
MATPULSE_VERIFY_TYPES(double)
#undef MATPULSE_VERIFY_TYPES

bool verify_results(void* device_c, bool* copied_back) {
  // One byte at least, so data() points at a buffer even when C is empty.
  std::vector<unsigned char> result(MC.bytes ? MC.bytes : 1);
  cudaError_t copied;
  // On this path the device C holds 32-bit sums, which are clamped into the int8 range (300
  // becomes 127) before the comparison.
  if (data_type == kINT8 && device_type == kCC70) {
    std::vector<int32_t> wide(static_cast<size_t>(MC.count));
    copied = cudaMemcpy(wide.data(), device_c, wide.size() * sizeof(int32_t), cudaMemcpyDeviceToHost);
    // The wait makes a pending kernel fault show up as this copy's status.
    if (copied == cudaSuccess) copied = cudaDeviceSynchronize();
    int8_t* narrow = reinterpret_cast<int8_t*>(result.data());
    for (size_t i = 0; i < wide.size(); ++i)
      narrow[i] = static_cast<int8_t>(wide[i] > 127 ? 127 : wide[i] < -128 ? -128 : wide[i]);
  } else {
    copied = cudaMemcpy(result.data(), device_c, MC.bytes, cudaMemcpyDeviceToHost);
    if (copied == cudaSuccess) copied = cudaDeviceSynchronize();
  }
  // Comparing a buffer the copy never filled would list every element as a mismatch.
  if (copied_back) *copied_back = copied == cudaSuccess;
  if (copied != cudaSuccess) {
    std::printf("Cannot copy the result from the GPU: %s\nFAIL!\n", cudaGetErrorString(copied));
    return false;
  }
  switch (data_type) {
    case kFP32: return verify_and_print<float>(result.data());
    case kFP16: return verify_and_print<half_t>(result.data());
    case kINT8: return verify_and_print<int8_t>(result.data());
    case kBF16: return verify_and_print<bf16_t>(result.data());
    case kFP64: return verify_and_print<double>(result.data());
  }
  // Reached only for a data_type outside the five cases.
  return false;
}
