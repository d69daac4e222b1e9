// The time scale of the test flavour: a factor in (0, 1] by which the
// program's intervals and deadlines are multiplied (ticks, heartbeat gap,
// proof retry, job deadline, pairing's polls, the central's exchange limit,
// OpenCode's deadlines and probes, the agent host's close wait), so that
// end-to-end tests go through the same sequences in a fraction of the time.
//
// Only the entry of the test flavour, which is never shipped, uses it: the
// shipped program keeps the durations as they are and never reads a factor.
//
// Errors of parseTimeScale: errTimeScale for anything but a plain decimal
// number in (0, 1].
#ifndef NUVRA_APP_TIME_SCALE_H_
#define NUVRA_APP_TIME_SCALE_H_

#include <chrono>
#include <string_view>

#include "app/loop.h"
#include "app/status_report.h"
#include "central/client.h"
#include "core/error.h"
#include "opencode/options.h"
#include "work/agent_host.h"

namespace nuvra {

inline constexpr ErrorId errTimeScale{
    "a escala de tempo deve ser um número decimal maior que 0 e no máximo 1"};

// A plain decimal number ("0.25", "1", ".5"): digits with at most one
// point, no sign, exponent or spaces, greater than 0 and at most 1.
Result<double> parseTimeScale(std::string_view text);

// d times factor, rounded to the nearest millisecond; a duration that is not
// zero stays at least 1 ms, and factor 1 leaves it exactly as it is.
std::chrono::milliseconds scaled(std::chrono::milliseconds d, double factor);

// Multiplies every duration of each record by factor.
void scaleDurations(double factor, loopOptions& loop);
void scaleDurations(double factor, cloudOptions& central);
void scaleDurations(double factor, openCodeOptions& openCode);
void scaleDurations(double factor, agentHostOptions& agent);
void scaleDurations(double factor, statusEnv& status);

}  // namespace nuvra

#endif  // NUVRA_APP_TIME_SCALE_H_
