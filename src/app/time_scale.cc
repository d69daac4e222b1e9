#include "app/time_scale.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/platform.h"

namespace nuvra {

Result<double> parseTimeScale(std::string_view text) {
  auto bad = [&] {
    return fail(Error(errTimeScale, std::string(errTimeScale.name) + ": \"" +
                                        std::string(text) + "\""));
  };
  std::optional<double> value = parseDecimal(text);
  if (!value || !(*value > 0 && *value <= 1)) return bad();
  return *value;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds d, double factor) {
  if (factor == 1 || d.count() == 0) return d;
  auto ms = std::llround(static_cast<double>(d.count()) * factor);
  return std::chrono::milliseconds(ms < 1 ? 1 : ms);
}

std::chrono::milliseconds scaledDeadline(std::chrono::milliseconds d,
                                         double factor) {
  return std::max(scaled(d, factor), std::min(d, kDeadlineFloor));
}

void scaleDurations(double factor, loopOptions& loop) {
  loop.tick = scaled(loop.tick, factor);
  loop.heartbeatGap = scaled(loop.heartbeatGap, factor);
  loop.proofRetry = scaled(loop.proofRetry, factor);
  loop.jobDeadline = scaledDeadline(loop.jobDeadline, factor);
  loop.pairing.pollPeriod = scaled(loop.pairing.pollPeriod, factor);
}

void scaleDurations(double factor, cloudOptions& central) {
  central.timeout = scaledDeadline(central.timeout, factor);
}

void scaleDurations(double factor, openCodeOptions& openCode) {
  // The start window is the probe interval times the count: the interval
  // scales, and the count grows where the window would end before the floor.
  const auto window = openCode.probeInterval * openCode.probeIntervals;
  openCode.probeInterval = scaled(openCode.probeInterval, factor);
  const auto least = std::min(window, kStartWindowFloor);
  if (openCode.probeInterval.count() > 0 &&
      openCode.probeInterval * openCode.probeIntervals < least) {
    const auto step = openCode.probeInterval.count();
    openCode.probeIntervals =
        static_cast<int>((least.count() + step - 1) / step);
  }
  for (auto& wait : openCode.catalogWaits) wait = scaled(wait, factor);
  openCode.callTimeout = scaledDeadline(openCode.callTimeout, factor);
}

void scaleDurations(double factor, agentHostOptions& agent) {
  agent.closeWait = scaled(agent.closeWait, factor);
}

}  // namespace nuvra
