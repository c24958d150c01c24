// Emulated GEMM. FP32 and FP64 go straight to OpenBLAS; FP16 and BF16 are widened to single
// precision, multiplied there and rounded back; INT8 is multiplied in double precision, which is
// exact for every product an int32 accumulator can hold, then wrapped to 32 bits.
#include "gemm.h"

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "sim_config.h"
#include "sim_timing.h"

namespace {

// Three arithmetic families stand behind all the compute modes, and none marks any compute type
// the emulation does not implement, which supported() then refuses.
enum class Family { f32, f64, i32, none };

// The pedantic and fast variants share their family, so the arithmetic is the same for them; only
// supported() tells them apart.
Family family(cublasComputeType_t compute)
{
    switch (compute) {
    case CUBLAS_COMPUTE_32F:
    case CUBLAS_COMPUTE_32F_PEDANTIC:
    case CUBLAS_COMPUTE_32F_FAST_16F:
    case CUBLAS_COMPUTE_32F_FAST_16BF:
    case CUBLAS_COMPUTE_32F_FAST_TF32:
        return Family::f32;
    case CUBLAS_COMPUTE_64F:
    case CUBLAS_COMPUTE_64F_PEDANTIC:
        return Family::f64;
    case CUBLAS_COMPUTE_32I:
    case CUBLAS_COMPUTE_32I_PEDANTIC:
        return Family::i32;
    default:
        return Family::none;
    }
}

// The combinations of compute, scale, A/B and C types the product accepts. The vendor's tables
// are narrower: the fast compute modes take single-precision data only, and an INT8 product with
// an integer C takes an integer scale.
bool supported(const GemmCall& g)
{
    // A and B must share one element type, so FP16 A with BF16 B is refused before the family is
    // looked at.
    if (g.a_type != g.b_type)
        return false;
    bool nvidia = sim_rules() == SimRules::nvidia;
    switch (family(g.compute)) {
    case Family::f32:
        // Example: COMPUTE_32F_FAST_TF32 with FP16 data is refused under the nvidia rules and
        // accepted otherwise; plain and pedantic 32F take FP32, FP16 or BF16 either way.
        if (nvidia && g.compute != CUBLAS_COMPUTE_32F && g.compute != CUBLAS_COMPUTE_32F_PEDANTIC &&
            g.a_type != CUDA_R_32F)
            return false;
        // C keeps the input type or is FP32: FP16 in with FP16 or FP32 out passes, FP16 in with
        // BF16 out does not.
        return g.scale_type == CUDA_R_32F &&
               (g.a_type == CUDA_R_32F || g.a_type == CUDA_R_16F || g.a_type == CUDA_R_16BF) &&
               (g.c_type == g.a_type || g.c_type == CUDA_R_32F);
    case Family::f64:
        return g.scale_type == CUDA_R_64F && g.a_type == CUDA_R_64F && g.c_type == CUDA_R_64F;
    case Family::i32:
        // INT8 inputs take an int32 C with an int32 scale (or, outside the nvidia rules, a float
        // scale), or an INT8 C with a float scale.
        return g.a_type == CUDA_R_8I &&
               ((g.c_type == CUDA_R_32I &&
                 (g.scale_type == CUDA_R_32I || (!nvidia && g.scale_type == CUDA_R_32F))) ||
                (g.c_type == CUDA_R_8I && g.scale_type == CUDA_R_32F));
    case Family::none:
        break;
    }
    return false;
}

// Every listed type converts to double exactly; a type outside the list reads as 0.
double load(cudaDataType type, const void* base, int64_t index)
{
    switch (type) {
    case CUDA_R_32F: return static_cast<const float*>(base)[index];
    case CUDA_R_64F: return static_cast<const double*>(base)[index];
    case CUDA_R_16F: return sim::half_to_float(static_cast<const uint16_t*>(base)[index]);
    case CUDA_R_16BF: return sim::bf16_to_float(static_cast<const uint16_t*>(base)[index]);
    case CUDA_R_8I: return static_cast<const int8_t*>(base)[index];
    case CUDA_R_32I: return static_cast<const int32_t*>(base)[index];
    }
    return 0;
}

template <typename Int>
Int saturate(double value)
{
    // Rounds first, ties to even under the default rounding mode, so 2.5 stores as 2 and -3.5 as
    // -4; NaN then maps to 0, since clamping it gives no integer.
    value = std::nearbyint(value);
    if (std::isnan(value))
        return 0;
    // Out-of-range results saturate: 300.0 stored as int8 becomes 127, -1e12 as int32 becomes
    // INT32_MIN.
    value = std::clamp(value, double(std::numeric_limits<Int>::min()),
                       double(std::numeric_limits<Int>::max()));
    return static_cast<Int>(value);
}

// The half types round twice, first to float and then by the sim conversions; the integer types
// saturate rather than wrap.
void store(cudaDataType type, void* base, int64_t index, double value)
{
    switch (type) {
    case CUDA_R_32F: static_cast<float*>(base)[index] = static_cast<float>(value); break;
    case CUDA_R_64F: static_cast<double*>(base)[index] = value; break;
    case CUDA_R_16F:
        static_cast<uint16_t*>(base)[index] = sim::float_to_half(static_cast<float>(value));
        break;
    case CUDA_R_16BF:
        static_cast<uint16_t*>(base)[index] = sim::float_to_bf16(static_cast<float>(value));
        break;
    case CUDA_R_8I: static_cast<int8_t*>(base)[index] = saturate<int8_t>(value); break;
    case CUDA_R_32I: static_cast<int32_t*>(base)[index] = saturate<int32_t>(value); break;
    }
}

// A stored rows x cols matrix with leading dimension ld, widened to a dense column-major copy.
template <typename T>
std::vector<T> widen(cudaDataType type, const void* base, int64_t rows, int64_t cols, int64_t ld)
{
    // The copy's leading dimension is rows, while the source is read at j*ld+i, so padding rows of
    // each stored column are skipped.
    std::vector<T> out(static_cast<size_t>(rows * cols));
    for (int64_t j = 0; j < cols; ++j)
        for (int64_t i = 0; i < rows; ++i)
            out[static_cast<size_t>(j * rows + i)] = static_cast<T>(load(type, base, j * ld + i));
    return out;
}

// Anything but N maps to CblasTrans; sim_gemm_check has already refused every op except N and T.
CBLAS_TRANSPOSE trans(cublasOperation_t op) { return op == CUBLAS_OP_N ? CblasNoTrans : CblasTrans; }

// Moves C into D where the caller asked for a separate output, so the BLAS call works in place.
void copy_c_to_d(const GemmCall& g, size_t elem)
{
    // Otherwise each of the n columns of m elements moves separately so the two strides line up.
    if (g.c == g.d && g.ldc == g.ldd)
        return;
    for (int64_t j = 0; j < g.n; ++j)
        std::memmove(static_cast<char*>(g.d) + static_cast<size_t>(j * g.ldd) * elem,
                     static_cast<const char*>(g.c) + static_cast<size_t>(j * g.ldc) * elem,
                     static_cast<size_t>(g.m) * elem);
}

void sgemm_direct(const GemmCall& g)
{
    // Must come first: the BLAS call reads beta*C from, and writes the result into, the same
    // buffer, here D.
    copy_c_to_d(g, sizeof(float));
    // The int casts hold because sim_gemm_check keeps m, n and k at or below INT32_MAX.
    cblas_sgemm(CblasColMajor, trans(g.op_a), trans(g.op_b), int(g.m), int(g.n), int(g.k),
                *static_cast<const float*>(g.alpha), static_cast<const float*>(g.a), int(g.lda),
                static_cast<const float*>(g.b), int(g.ldb), *static_cast<const float*>(g.beta),
                static_cast<float*>(g.d), int(g.ldd));
}

void dgemm_direct(const GemmCall& g)
{
    copy_c_to_d(g, sizeof(double));
    cblas_dgemm(CblasColMajor, trans(g.op_a), trans(g.op_b), int(g.m), int(g.n), int(g.k),
                *static_cast<const double*>(g.alpha), static_cast<const double*>(g.a), int(g.lda),
                static_cast<const double*>(g.b), int(g.ldb), *static_cast<const double*>(g.beta),
                static_cast<double*>(g.d), int(g.ldd));
}

// op(X) of rows x cols is stored as rows x cols untransposed and cols x rows transposed: op_a T
// with m=3, k=5 stores A as 5 x 3.
int64_t stored_rows(cublasOperation_t op, int64_t rows, int64_t cols)
{
    return op == CUBLAS_OP_N ? rows : cols;
}

// FP16 and BF16 inputs, or an FP32 result from them: widen, multiply, round back.
void widened_sgemm(const GemmCall& g)
{
    int64_t ar = stored_rows(g.op_a, g.m, g.k), ac = stored_rows(g.op_a, g.k, g.m);
    int64_t br = stored_rows(g.op_b, g.k, g.n), bc = stored_rows(g.op_b, g.n, g.k);
    std::vector<float> a = widen<float>(g.a_type, g.a, ar, ac, g.lda);
    std::vector<float> b = widen<float>(g.b_type, g.b, br, bc, g.ldb);
    std::vector<float> c = widen<float>(g.c_type, g.c, g.m, g.n, g.ldc);
    // The widened copies are dense, so their leading dimensions are their stored row counts; the
    // max with 1 keeps BLAS's ld >= 1 rule when that count is 0.
    cblas_sgemm(CblasColMajor, trans(g.op_a), trans(g.op_b), int(g.m), int(g.n), int(g.k),
                *static_cast<const float*>(g.alpha), a.data(), int(std::max<int64_t>(1, ar)),
                b.data(), int(std::max<int64_t>(1, br)), *static_cast<const float*>(g.beta),
                c.data(), int(g.m));
    // Rounds the FP32 result back to C's type and writes it with D's stride; C is only read,
    // through its widened copy.
    for (int64_t j = 0; j < g.n; ++j)
        for (int64_t i = 0; i < g.m; ++i)
            store(g.c_type, g.d, j * g.ldd + i, c[static_cast<size_t>(j * g.m + i)]);
}

// INT8 inputs: the sums of products are integers far below 2^53, so double is exact.
void int_gemm(const GemmCall& g)
{
    int64_t ar = stored_rows(g.op_a, g.m, g.k), ac = stored_rows(g.op_a, g.k, g.m);
    int64_t br = stored_rows(g.op_b, g.k, g.n), bc = stored_rows(g.op_b, g.n, g.k);
    std::vector<double> a = widen<double>(g.a_type, g.a, ar, ac, g.lda);
    std::vector<double> b = widen<double>(g.b_type, g.b, br, bc, g.ldb);
    // The raw sums are formed with alpha 1 and beta 0, so scaling can follow either the integer or
    // the float rules afterwards.
    std::vector<double> acc(static_cast<size_t>(g.m * g.n));
    // Each int8 product is at most 128*128 = 16384 in size, so even with k at INT32_MAX the sum
    // stays below 2^45, inside the 2^53 where double is exact.
    cblas_dgemm(CblasColMajor, trans(g.op_a), trans(g.op_b), int(g.m), int(g.n), int(g.k), 1.0,
                a.data(), int(std::max<int64_t>(1, ar)), b.data(), int(std::max<int64_t>(1, br)),
                0.0, acc.data(), int(std::max<int64_t>(1, g.m)));
    for (int64_t j = 0; j < g.n; ++j) {
        // Keeping the low 32 bits mimics the accumulator: a sum of 2^31 becomes -2^31, and 2^32 +
        // 5 becomes 5.
        for (int64_t i = 0; i < g.m; ++i) {
            // The accumulator is 32 bits wide and wraps like one.
            auto sum = static_cast<int32_t>(
                static_cast<uint32_t>(static_cast<int64_t>(acc[static_cast<size_t>(j * g.m + i)])));
            double c = load(g.c_type, g.c, j * g.ldc + i);
            // With an int32 scale the combination is done in 64-bit integers and cut to the low 32
            // bits again, so D wraps like the accumulator.
            if (g.scale_type == CUDA_R_32I) {
                int64_t alpha = *static_cast<const int32_t*>(g.alpha);
                int64_t beta = *static_cast<const int32_t*>(g.beta);
                int64_t value = alpha * sum + beta * static_cast<int64_t>(c);
                static_cast<int32_t*>(g.d)[j * g.ldd + i] =
                    static_cast<int32_t>(static_cast<uint32_t>(value));
            } else {
                // With a float scale the result goes through store, which rounds and saturates:
                // alpha 0.5 and sum 255 give 127.5, rounded to 128 and clamped to 127 in an int8
                // D.
                float alpha = *static_cast<const float*>(g.alpha);
                float beta = *static_cast<const float*>(g.beta);
                store(g.c_type, g.d, j * g.ldd + i, double(alpha) * sum + double(beta) * c);
            }
        }
    }
}

// The test hook: every element moves far enough that no tolerance accepts it.
void corrupt(const GemmCall& g)
{
    for (int64_t j = 0; j < g.n; ++j) {
        for (int64_t i = 0; i < g.m; ++i) {
            int64_t index = j * g.ldd + i;
            // Integer results move by 77 toward the other sign: 100 becomes 23, 0 becomes -77, -5
            // becomes 72.
            if (g.c_type == CUDA_R_8I || g.c_type == CUDA_R_32I) {
                double v = load(g.c_type, g.d, index);
                store(g.c_type, g.d, index, v >= 0 ? v - 77 : v + 77);
            } else {
                double v = load(g.c_type, g.d, index);
                // Floating results change by 1 + 2|v|, more than the value itself: 3 becomes 10,
                // -3 becomes 4, 0 becomes 1.
                store(g.c_type, g.d, index, v + 1 + 2 * std::fabs(v));
            }
        }
    }
}

}  // namespace

cublasStatus_t sim_gemm_check(const GemmCall& g)
{
    auto bad_op = [](cublasOperation_t op) { return op != CUBLAS_OP_N && op != CUBLAS_OP_T; };
    // Sizes must fit the int arguments of the BLAS calls; zero sizes pass.
    if (bad_op(g.op_a) || bad_op(g.op_b) || g.m < 0 || g.n < 0 || g.k < 0 ||
        g.m > INT32_MAX || g.n > INT32_MAX || g.k > INT32_MAX)
        return CUBLAS_STATUS_INVALID_VALUE;
    // Each leading dimension must cover its stored rows and be at least 1: op_a N with m=4 needs
    // lda >= 4, op_a T with k=6 needs lda >= 6, and m=0 still needs 1.
    if (g.lda < std::max<int64_t>(1, stored_rows(g.op_a, g.m, g.k)) ||
        g.ldb < std::max<int64_t>(1, stored_rows(g.op_b, g.k, g.n)) ||
        g.ldc < std::max<int64_t>(1, g.m) || g.ldd < std::max<int64_t>(1, g.m))
        return CUBLAS_STATUS_INVALID_VALUE;
    // Shape errors come first, so a bad lda with an unsupported type reports INVALID_VALUE.
    return supported(g) ? CUBLAS_STATUS_SUCCESS : CUBLAS_STATUS_NOT_SUPPORTED;
}

cublasStatus_t sim_gemm(const GemmCall& g)
{
    if (!g.alpha || !g.beta)
        return CUBLAS_STATUS_INVALID_VALUE;
    if (cublasStatus_t status = sim_gemm_check(g); status != CUBLAS_STATUS_SUCCESS)
        return status;
    // An empty result returns before the buffer check, so m or n of 0 accepts null A, B, C and D;
    // k of 0 still runs and gives D = beta*C.
    if (g.m == 0 || g.n == 0)
        return CUBLAS_STATUS_SUCCESS;
    if (!g.a || !g.b || !g.c || !g.d)
        return CUBLAS_STATUS_INVALID_VALUE;
    const auto issued = std::chrono::steady_clock::now();

    // After supported(), only these routes remain: FP32 in and out direct, FP64 direct, INT8
    // through the double product, and FP16 or BF16 inputs widened.
    if (g.a_type == CUDA_R_32F && g.c_type == CUDA_R_32F)
        sgemm_direct(g);
    else if (g.a_type == CUDA_R_64F)
        dgemm_direct(g);
    else if (g.a_type == CUDA_R_8I)
        int_gemm(g);
    else
        widened_sgemm(g);
    // Per-GPU fault injection and the modelled time, both counted per GPU.
    int device = g.device;
    // A call without a GPU takes the thread's current one, or GPU 0 if even that lookup fails.
    if (device < 0 && cudaGetDevice(&device) != cudaSuccess)
        device = 0;
    // Both asked, so each injection counts this call.
    const bool corruptAll = sim_corrupt_gemm();
    const bool corruptThisGpu = sim_corrupt_gemm_on(device);
    // Corruption follows the product and precedes the timing, so the status stays success while D
    // is wrong.
    if (corruptAll || corruptThisGpu)
        corrupt(g);
    // One multiply and one add per term: m=n=k=1024 counts about 2.15e9 operations.
    sim_occupy_device(device, 2.0 * double(g.m) * double(g.n) * double(g.k), issued);
    return CUBLAS_STATUS_SUCCESS;
}

uint16_t sim::float_to_half(float value)
{
    uint32_t x;
    std::memcpy(&x, &value, 4);
    uint32_t sign = (x >> 16) & 0x8000u;
    uint32_t abs = x & 0x7fffffffu;
    if (abs > 0x7f800000u)  // NaN stays a quiet NaN
        return static_cast<uint16_t>(sign | 0x7e00u);
    if (abs >= 0x477ff000u)  // rounds to or beyond 65520: infinity
        return static_cast<uint16_t>(sign | 0x7c00u);
    if (abs < 0x38800000u) {  // below the smallest normal half: subnormal or zero
        // Values below 2^-25, half the smallest subnormal 2^-24, round to a signed zero.
        if (abs < 0x33000000u)
            return static_cast<uint16_t>(sign);
        // Restores the implicit bit so the shift gives the mantissa in units of 2^-24: 2^-15
        // shifts by 14 and gives 0x200.
        uint32_t mant = (abs & 0x007fffffu) | 0x00800000u;
        int shift = 126 - static_cast<int>(abs >> 23);  // 14..24
        uint32_t half = mant >> shift;
        uint32_t rest = mant & ((1u << shift) - 1);
        uint32_t mid = 1u << (shift - 1);
        // Ties go to the even neighbour; a carry out of the mantissa yields the smallest normal,
        // as it should.
        if (rest > mid || (rest == mid && (half & 1u)))
            ++half;
        return static_cast<uint16_t>(sign | half);
    }
    // Drops 13 mantissa bits and rebiases the exponent from 127 to 15, 112 apart; a rounding carry
    // may run into the exponent.
    uint32_t half = ((abs >> 13) - (112u << 10));
    uint32_t rest = abs & 0x1fffu;
    // 0x1000 is the midpoint of the 13 dropped bits, so this rounds to nearest, ties to even.
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u)))
        ++half;
    return static_cast<uint16_t>(sign | half);
}

float sim::half_to_float(uint16_t value)
{
    uint32_t sign = static_cast<uint32_t>(value & 0x8000u) << 16;
    uint32_t exp = (value >> 10) & 0x1fu;
    uint32_t mant = value & 0x3ffu;
    uint32_t x;
    if (exp == 0x1f) {
        x = sign | 0x7f800000u | (mant << 13);
    } else if (exp != 0) {
        // Normal half: exponent rebiased by 112, mantissa widened with 13 zero bits; exact.
        x = sign | ((exp + 112u) << 23) | (mant << 13);
    } else {
        // Subnormal half: mantissa times 2^-24, exact in float; the sign test also turns a
        // negative zero half into -0.0f.
        float f = std::ldexp(static_cast<float>(mant), -24);
        return sign ? -f : f;
    }
    float out;
    std::memcpy(&out, &x, 4);
    return out;
}

uint16_t sim::float_to_bf16(float value)
{
    uint32_t x;
    std::memcpy(&x, &value, 4);
    // Sets the top bf16 mantissa bit, so a NaN whose payload sat only in the dropped bits stays a
    // NaN instead of becoming infinity.
    if ((x & 0x7fffffffu) > 0x7f800000u)
        return static_cast<uint16_t>((x >> 16) | 0x40u);
    // Adding 0x7fff plus the kept low bit rounds the dropped 16 bits to nearest, ties to even; a
    // carry can round the largest finite values to infinity.
    x += 0x7fffu + ((x >> 16) & 1u);
    return static_cast<uint16_t>(x >> 16);
}

float sim::bf16_to_float(uint16_t value)
{
    // Exact: the bf16 bits are the top half of the float.
    uint32_t x = static_cast<uint32_t>(value) << 16;
    float out;
    std::memcpy(&out, &x, 4);
    return out;
}
