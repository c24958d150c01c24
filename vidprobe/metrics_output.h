// The metrics of vidprobe --prom-file: the decoding rate of the run and of each instance, or of
// each count of a sweep and its knee. Every series carries the run's kind (its codecs and its
// instance count, or the counts of the sweep), so runs of different kinds never share a series.
#pragma once

#include <vector>

#include "json_output.h"
#include "options.h"
#include "report/metrics.h"

std::vector<report::MetricFamily> vidprobeMetrics(const VidResult& result, const RunConfig& config);
