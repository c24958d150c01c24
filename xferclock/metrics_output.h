// The metrics of xferclock --prom-file: per device and size the GPU and CPU copy latencies, or
// the bandwidth per device, size and direction, or the figures of every GPU pair. Every series
// carries the run's kind (mode) and what else tells two runs apart, so two runs written to two
// textfiles never give the same name and labels.
#pragma once

#include <vector>

#include "json_output.h"
#include "report/metrics.h"

std::vector<report::MetricFamily> xferclock_metrics(const XferResult& result);
