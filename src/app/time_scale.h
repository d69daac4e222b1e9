// The time scale of the test flavour: a factor in (0, 1] by which the
// program's intervals and deadlines are multiplied (ticks, heartbeat gap,
// proof retry, job deadline, pairing's polls, the central's exchange limit,
// OpenCode's start window, catalogue waits and call limit, the agent host's
// close wait), so that end-to-end tests go through the same sequences in a
// fraction of the time.
//
// The limits on how soon a sound outside program starts or answers
// (OpenCode's version and status commands, connecting to it and its info
// probe, the -estado probe) stay as they are: no test waits for them to
// pass, and a busy machine, a sanitizer build above all, starts programs no
// faster for the scale.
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

// The deadlines among them (the job deadline, the limit of an exchange
// with the central, OpenCode's call limit) are scaled no lower than
// kDeadlineFloor, or than the duration itself where it is shorter: ticks
// may come every few milliseconds at a small factor, but a machine busy
// with a whole test suite does not always answer a call within a hundred,
// and a deadline shorter than that tests the machine, not the program.
inline constexpr std::chrono::milliseconds kDeadlineFloor{300};
std::chrono::milliseconds scaledDeadline(std::chrono::milliseconds d,
                                         double factor);

// OpenCode's start window (the probe interval times their count) likewise
// stops at kStartWindowFloor: the probes come as often as the factor says,
// but a sanitizer build's OpenCode stand-in, started beside a whole test
// suite, missed the 70 ms of the factor 0.01, and the 350 ms of 0.05 left
// it little more.
inline constexpr std::chrono::milliseconds kStartWindowFloor{1500};

// Multiplies the durations of each record by factor, those named above.
void scaleDurations(double factor, loopOptions& loop);
void scaleDurations(double factor, cloudOptions& central);
void scaleDurations(double factor, openCodeOptions& openCode);
void scaleDurations(double factor, agentHostOptions& agent);

}  // namespace nuvra

#endif  // NUVRA_APP_TIME_SCALE_H_
