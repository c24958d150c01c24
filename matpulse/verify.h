// Comparison of a GPU result with the host reference (FC), and the --prt printing.
#pragma once

#include <cstdint>

// Copies the product back from `device_c`, prints the matrices with --prt, and prints one line
// per mismatching element (the first kMaxMismatchLines, then one line counting the rest) and then
// "PASS!" or "FAIL!". True for PASS. `copied`, when given, is false when the copy back failed.
bool verify_results(void* device_c, bool* copied = nullptr);

constexpr int kMaxMismatchLines = 10;

// The largest input bound whose products cannot overflow a 16-bit result type at depth k with
// this alpha (4.0, the usual bound, when that is safe); 0 for the other types.
double safe_input_limit(uint32_t type, double k, double alpha);

// gpu: rows x cols in the run's element type, ref: doubles, both column-major.
template <typename T>
bool verify_matrix(const T* gpu, const double* ref, int rows, int cols);

// Prints A and B as stored, the GPU result and the reference.
template <typename T>
void pirntMatrices(const T* gpu_c);
template <typename T>
void printMatrix_Intx(const char* name, const T* data, int rows, int cols, int ld);
