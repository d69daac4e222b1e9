// The heavy job: "messages" of a session whose messages fill OpenCode's
// 6 MiB answer. The whole path inside the connector, from the answer's
// bytes to the encoded "/result" body (the envelope and 65 messages decoded
// into workMessage, the transcript, the job's data, the body), beside a
// bare simdjson DOM parse of the same bytes as the floor.
//
// Two settings of memory:
//   - warm: what the allocator freed after one iteration is reused by the
//     next, as in a burst of jobs without the hand-back;
//   - cold: every iteration ends by handing the freed memory back to the
//     system, as each "messages" job does, so the next one starts on fresh
//     pages, for the path and for the floor alike. The hand-back also keeps
//     glibc's thresholds at their defaults from then on, so the cold runs
//     come after the warm ones.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "core/platform.h"
#include "message_list.h"
#include "work/result.h"
#include "work/views.h"

namespace {

using nuvra::json::Mode;
using nuvra::json::Parser;

const std::string& answer() {
  static const std::string text = nuvra::bench::messagesAnswer();
  return text;
}

// The answer as the HTTP client hands it over: a string of its own, grown
// while it was read and so with spare room past its end, where the parser's
// padding fits.
std::string receivedBody() {
  std::string body;
  body.reserve(answer().size() + Parser::padding());
  body = answer();
  return body;
}

// What the connector does with one answer, as `call` and the "messages" job
// do it: a parser of its own, the answer string taken over, the payload
// decoded into records, the transcript written as the job's data, (cold)
// the freed memory handed back, and the "/result" body.
std::size_t messagesPath(std::string body, bool handBack) {
  nuvra::jobResult result;
  {
    std::vector<nuvra::transcriptRow> rows;
    {
      Parser parser;
      auto value = parser.parseOwned(std::move(body), Mode::kFirst);
      if (!value) return 0;
      auto payload = value->member("data");
      std::vector<nuvra::workMessage> messages;
      if (!payload || !nuvra::decodeWorkMessages(*payload, messages) ||
          messages.size() != 65) {
        return 0;
      }
      rows = nuvra::transcript(messages);
    }
    nuvra::json::Writer data;
    nuvra::writeTranscript(data, rows);
    result = {200, nuvra::json::RawValue::fromWriter(std::move(data))};
  }
  if (handBack) nuvra::releaseFreeMemory();
  nuvra::json::Map post;
  post.set("data", result.Data)
      .set("id", "0123456789abcdef0123456789abcdef")
      .set("job", "fedcba9876543210fedcba9876543210")
      .set("status", result.Status);
  return post.encode().size();
}

void runPath(benchmark::State& state, bool handBack) {
  std::size_t out = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string body = receivedBody();
    state.ResumeTiming();
    out = messagesPath(std::move(body), handBack);
    if (out == 0) {
      state.SkipWithError("the messages path failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(answer().size()));
  state.counters["answer_bytes"] = static_cast<double>(answer().size());
  state.counters["result_bytes"] = static_cast<double>(out);
}

void BM_MessagesPathWarm(benchmark::State& state) { runPath(state, false); }
void BM_MessagesPathCold(benchmark::State& state) { runPath(state, true); }

// The floor: simdjson's DOM parse of the same bytes, padded, with a parser
// reused across iterations (its buffers already sized and touched).
void BM_BareParseFloor(benchmark::State& state) {
  simdjson::padded_string padded(answer());
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    if (parser.parse(padded).get(doc)) {
      state.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(answer().size()));
}

// The same parse as one job meets it: a fresh parser, and (cold) the freed
// memory handed back after it.
void freshParse(benchmark::State& state, bool handBack) {
  simdjson::padded_string padded(answer());
  for (auto _ : state) {
    {
      simdjson::dom::parser parser;
      simdjson::dom::element doc;
      if (parser.parse(padded).get(doc)) {
        state.SkipWithError("parse failed");
        return;
      }
      benchmark::DoNotOptimize(doc);
    }
    if (handBack) nuvra::releaseFreeMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(answer().size()));
}

void BM_BareParseFreshWarm(benchmark::State& state) {
  freshParse(state, false);
}
void BM_BareParseFreshCold(benchmark::State& state) { freshParse(state, true); }

}  // namespace

BENCHMARK(BM_BareParseFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareParseFreshWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessagesPathWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareParseFreshCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessagesPathCold)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
