// The text of --bandwidth and --p2p: one line per size, direction and GPU, and the pair matrices
// (rows the source GPU, columns the destination) named by index and bus ID.
#pragma once

#include <cstdio>

#include "json_output.h"

void print_bandwidth(std::FILE* out, const XferResult& result);
void print_pairs(std::FILE* out, const XferResult& result);
