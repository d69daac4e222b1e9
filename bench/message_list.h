// A generated OpenCode message list of about 6 MiB, shaped as the
// connector reads it (one workMessage per element): long assistant texts in
// several "text" parts, tool parts, Portuguese and emoji, JSON escapes, and
// members the reader ignores. Shared by the benchmarks and the memory
// command.
#ifndef NUVRA_BENCH_MESSAGE_LIST_H_
#define NUVRA_BENCH_MESSAGE_LIST_H_

#include <cstddef>
#include <string>

namespace nuvra::bench {

// The list as a JSON array of `count` messages whose text totals about
// `bytes`. With `emojiEscapes`, emoji are also written as escaped surrogate
// pairs, as OpenCode often writes them.
inline std::string messageList(std::size_t bytes = 6200000, int count = 65,
                               bool emojiEscapes = true) {
  const std::string chunk =
      "Olá! Aqui está a função pedida, com ação e configuração 🚀 "
      "\\\"citação\\\" \\n\\tfor (int i = 0; i < n; ++i) { sum += a[i]; }\\n"
      "\\u00e9\\u00e7 <tag> & outros — fim. " +
      std::string(emojiEscapes ? "\\ud83d\\ude00 " : "");
  // Users carry one text, assistants four parts (three of them text).
  const int assistants = count / 2;
  const std::size_t parts =
      static_cast<std::size_t>(assistants * 4 + (count - assistants));
  const std::size_t perPart = bytes / parts;
  auto fill = [&](std::string& out) {
    std::size_t start = out.size();
    while (out.size() - start + chunk.size() < perPart) out += chunk;
  };
  std::string out = "[";
  for (int m = 0; m < count; ++m) {
    const bool assistant = m % 2 == 1;
    if (m) out += ',';
    out += R"({"id":"msg_)" + std::to_string(1000 + m) +
           R"(","sessionID":"ses_0123456789abcdefABCDEF","type":")" +
           (assistant ? "assistant" : "user") + R"(","text":")";
    if (!assistant) fill(out);
    out += R"(","outcome":")" + std::string(assistant ? "completed" : "") +
           R"(","agent":"build",)";
    out +=
        assistant
            ? R"("model":{"id":"mimo-v2.6-flash-free","providerID":"opencode","name":"MiMo"},)"
            : R"("model":null,)";
    out += R"("cost":0.0,"tokens":{"input":1200,"output":340,"reasoning":0,)"
           R"("cache":{"read":0,"write":0}},"time":{"created":1718000000000,)"
           R"("completed":1718000004321},"content":[)";
    for (int p = 0; p < (assistant ? 4 : 1); ++p) {
      if (p) out += ',';
      if (p == 2) {
        out +=
            R"({"id":"prt_t","type":"tool","name":"bash","state":)"
            R"({"status":"completed","input":{"command":"ls -la"}},"text":")";
      } else {
        out += R"({"id":"prt_)" + std::to_string(p) +
               R"(","type":"text","synthetic":false,"text":")";
      }
      if (assistant) fill(out);
      out += R"("})";
    }
    out += "]}";
  }
  out += "]";
  return out;
}

// The list inside OpenCode's answer envelope.
inline std::string messagesAnswer(std::size_t bytes = 6200000) {
  return R"({"data":)" + messageList(bytes) + "}";
}

}  // namespace nuvra::bench

#endif  // NUVRA_BENCH_MESSAGE_LIST_H_
