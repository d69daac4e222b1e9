// JSON reading and writing at the sizes the connector meets: a "/jobs"
// answer, a 6 MiB OpenCode message list (clean, and with bytes that need the
// U+FFFD rewrite), an agent-host answer with a 1 MiB data value, and a
// "/result" body carrying that value.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "central/wire.h"
#include "core/json.h"

namespace {

using nuvra::Status;
using nuvra::json::Fields;
using nuvra::json::Mode;
using nuvra::json::Parser;
using nuvra::json::RawValue;
using nuvra::json::Value;

// Records shaped like OpenCode's message list, as a reader would define them.
struct msgTime {
  int64_t Created = 0;
  int64_t Completed = 0;
};
struct msgInfo {
  std::string ID;
  std::string Role;
  std::string Agent;
  msgTime Time;
};
struct msgPart {
  std::string Type;
  std::string Text;
};
struct message {
  msgInfo Info;
  std::vector<msgPart> Parts;
};

Status decodeTime(const Value& v, msgTime& out) {
  // The field table is a function-local static: it is built on the first call and reused by later
  // ones, so decoding 65 messages does not build it 65 times. The three decoders below do the
  // same.
  static const Fields<msgTime> kFields{{"created", &msgTime::Created},
                                       {"completed", &msgTime::Completed}};
  return kFields.decode(v, out);
}
Status decodeInfo(const Value& v, msgInfo& out) {
  // The three string members need no decoder of their own; time is a nested record, so its entry
  // also names decodeTime.
  static const Fields<msgInfo> kFields{{"id", &msgInfo::ID},
                                       {"role", &msgInfo::Role},
                                       {"agent", &msgInfo::Agent},
                                       {"time", &msgInfo::Time, decodeTime}};
  return kFields.decode(v, out);
}
Status decodePart(const Value& v, msgPart& out) {
  static const Fields<msgPart> kFields{{"type", &msgPart::Type},
                                       {"text", &msgPart::Text}};
  return kFields.decode(v, out);
}
Status decodeMessage(const Value& v, message& out) {
  // For parts the entry names the decoder of a single msgPart, although the field is a vector.
  static const Fields<message> kFields{{"info", &message::Info, decodeInfo},
                                       {"parts", &message::Parts, decodePart}};
  return kFields.decode(v, out);
}

// About 6 MiB: 65 messages, each with a few text parts of mixed Portuguese,
// emoji, escapes and code, plus members the reader ignores. With dirty set,
// every part also carries a stray byte and a lone surrogate escape.
std::string messageList(bool dirty) {
  const std::string chunk =
      "Olá! Aqui está a função pedida, com ação e configuração 🚀 "
      "\\\"citação\\\" \\n\\tfor (int i = 0; i < n; ++i) { sum += a[i]; }\\n"
      "\\u00e9\\u00e7 <tag> & outros — fim. ";
  std::string out = "[";
  // The text budget is 6291456 - 65536 = 6225920 bytes. Divided by 65 messages and 4 parts,
  // rounding down each time, perPart is 23945. The 65 and the 4 repeat the bounds of the loops
  // below and must change with them.
  const size_t target = 6 * 1024 * 1024 - 64 * 1024;
  const size_t perPart = target / 65 / 4;
  for (int m = 0; m < 65; ++m) {
    if (m) out += ',';
    out += R"({"info":{"id":"msg_)" + std::to_string(m) +
           R"(","sessionID":"ses_abc","role":")" +
           (m % 2 ? "assistant" : "user") +
           R"(","agent":"build","modelID":"mimo","providerID":"opencode",)"
           R"("cost":0.0,"tokens":{"input":1200,"output":340,"reasoning":0,)"
           R"("cache":{"read":0,"write":0}},"time":{"created":1718000000000,)"
           R"("completed":1718000004321}},"parts":[)";
    for (int p = 0; p < 4; ++p) {
      if (p) out += ',';
      // Part 2 carries its filler in state.output, which no field of msgPart names; the other
      // three carry theirs in text. About a quarter of the filler is therefore parsed but ends up
      // in no record.
      if (p == 2) {
        out += R"({"id":"prt_t","type":"tool","tool":"bash","state":)"
               R"({"status":"completed","input":{"command":"ls -la"},)"
               R"("output":")";
      } else {
        out += R"({"id":"prt_)" + std::to_string(p) +
               R"(","type":"text","synthetic":false,"text":")";
      }
      // start is taken after the opening members, so only filler counts towards perPart. Whole
      // chunks are appended, which never cuts an escape or a multi-byte character; a part may pass
      // perPart by less than one chunk.
      size_t start = out.size();
      while (out.size() - start < perPart) out += chunk;
      if (dirty) out += "\xff\xfe broken \\ud800 lone";
      // The tool part has its state object to close as well as itself, hence the extra brace.
      out += p == 2 ? R"("}})" : R"("})";
    }
    out += "]}";
  }
  out += "]";
  return out;
}

// Both list benchmarks run this body and differ only in the generated text. That text is built
// before the loop, so the timing covers parsing, decoding and freeing the records.
void decodeList(benchmark::State& state, bool dirty) {
  const std::string text = messageList(dirty);
  Parser parser;
  for (auto _ : state) {
    auto v = parser.parse(text, Mode::kFirst);
    if (!v) {
      // SkipWithError marks the run as failed but does not leave the loop, so the return has to
      // follow it.
      state.SkipWithError(v.error().text().c_str());
      return;
    }
    std::vector<message> list;
    auto st = nuvra::json::decodeList(*v, list, decodeMessage);
    // 65 is the message count fixed in messageList; a shorter or longer list counts as a failure
    // even when the decoder reports success.
    if (!st || list.size() != 65) {
      state.SkipWithError("decode failed");
      return;
    }
    benchmark::DoNotOptimize(list.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  state.counters["doc_bytes"] = static_cast<double>(text.size());
}

void BM_DecodeMessageListClean(benchmark::State& state) {
  decodeList(state, false);
}
void BM_DecodeMessageListRewrite(benchmark::State& state) {
  decodeList(state, true);
}

void BM_DecodeJobsAnswer(benchmark::State& state) {
  const std::string body =
      R"({"job":{"key":"k1","target":"t1","after":0,"delivery":1,)"
      R"("id":"0123456789abcdef0123456789abcdef","work":"prompt",)"
      R"("sid":"ses_0123456789abcdefABCDEF","agent":"build",)"
      R"("text":"Crie um teste para a função de login, por favor.",)"
      R"("model":{"id":"mimo-v2.6-flash-free","providerID":"opencode"}}})"
      "\n";
  Parser parser;
  for (auto _ : state) {
    auto v = parser.parse(body, Mode::kFirst);
    nuvra::reply r;
    // r.Job is tested besides the decoder's status, so a run that yields no job is reported
    // instead of being timed as a success.
    if (!v || !nuvra::decodeReply(*v, r) || !r.Job) {
      state.SkipWithError("decode failed");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}

// A 1 MiB data object as the agent host may answer it.
std::string bigData() {
  std::string d = R"({"rows":[)";
  int i = 0;
  // The size is tested before each row, so the object passes 1 MiB by at most one row and its
  // closing brackets.
  while (d.size() < 1024 * 1024) {
    if (i) d += ',';
    // i rises only here, after the comma test, so row 0 gets no comma before it and the ids run 0,
    // 1, 2.
    d += R"({"id":")" + std::to_string(i++) +
         R"(","text":"Resposta com acentuação e <html> & \"aspas\" \n",)"
         R"("ok":true,"n":1.5})";
  }
  d += "]}";
  return d;
}

struct hostResult {
  int64_t Status = 0;
  // Kept as JSON text, which text() returns, rather than decoded into records.
  RawValue Data;
};

Status decodeHostResult(const Value& v, hostResult& out) {
  static const Fields<hostResult> kFields{{"status", &hostResult::Status},
                                          {"data", &hostResult::Data}};
  return kFields.decode(v, out);
}

void BM_DecodeAgentAnswerWithRawData(benchmark::State& state) {
  const std::string line = R"({"status":200,"data":)" + bigData() + "}\n";
  Parser parser;
  for (auto _ : state) {
    auto v = parser.parse(line);
    hostResult r;
    if (!v || !decodeHostResult(*v, r) || r.Data.missing()) {
      state.SkipWithError("decode failed");
      return;
    }
    benchmark::DoNotOptimize(r.Data.text().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(line.size()));
}

void BM_EncodeResultBody(benchmark::State& state) {
  // Parsed once, outside the loop, so only building and encoding the body is timed. The value is
  // passed on without being moved, so it serves every iteration.
  auto data = RawValue::parse(bigData());
  if (!data) {
    state.SkipWithError("raw parse failed");
    return;
  }
  // Declared outside the loop because each encoded string dies with its iteration. The rate below
  // is thus counted in bytes written, not bytes read.
  size_t size = 0;
  for (auto _ : state) {
    nuvra::json::Map body;
    body.set("data", *data)
        .set("id", "0123456789abcdef0123456789abcdef")
        .set("job", "fedcba9876543210fedcba9876543210")
        .set("status", 200);
    std::string out = body.encode();
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(size));
}

// Writes the same four members in the same order as BM_EncodeResultBody, but straight into a
// Writer instead of through a Map. Keep the members of both alike, or their rates no longer
// compare.
void BM_EncodeResultBodyWriter(benchmark::State& state) {
  auto data = RawValue::parse(bigData());
  if (!data) {
    state.SkipWithError("raw parse failed");
    return;
  }
  size_t size = 0;
  for (auto _ : state) {
    nuvra::json::Writer w;
    w.beginObject()
        .member("data", *data)
        .member("id", "0123456789abcdef0123456789abcdef")
        .member("job", "fedcba9876543210fedcba9876543210")
        .member("status", 200)
        .endObject();
    size = w.text().size();
    benchmark::DoNotOptimize(w.text().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(size));
}

}  // namespace

// With no Unit call this one reports in nanoseconds, the library's default.
BENCHMARK(BM_DecodeJobsAnswer);
BENCHMARK(BM_DecodeMessageListClean)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeMessageListRewrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAgentAnswerWithRawData)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeResultBody)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeResultBodyWriter)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
