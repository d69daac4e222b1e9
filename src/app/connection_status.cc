#include "app/connection_status.h"

#include "core/files.h"
#include "core/json.h"

namespace nuvra {
namespace {

constexpr std::int64_t kStatusFileMax = 4096;

Status decodeConnectionStatus(const json::Value& v, connectionStatus& out) {
  static const json::Fields<connectionStatus> kFields{
      {"pid", &connectionStatus::Pid},
      {"started", &connectionStatus::Started},
      {"state", &connectionStatus::State},
      {"since", &connectionStatus::Since},
      {"error", &connectionStatus::Error},
  };
  return kFields.decode(v, out);
}

}  // namespace

std::string connectionStatusText(const connectionStatus& s) {
  json::Writer w;
  w.beginObject();
  w.member("pid", s.Pid);
  w.member("started", s.Started);
  w.member("state", s.State);
  w.member("since", s.Since);
  if (!s.Error.empty()) w.member("error", s.Error);
  w.endObject();
  std::string text = w.take();
  text += '\n';
  return text;
}

std::optional<connectionStatus> parseConnectionStatus(std::string_view text) {
  json::Parser parser;
  auto v = parser.parse(text, json::Mode::kWhole);
  if (!v || v->type() != json::Type::kObject) return std::nullopt;
  connectionStatus out;
  if (!decodeConnectionStatus(*v, out)) return std::nullopt;
  return out;
}

Status writeConnectionStatus(const std::string& path,
                             const connectionStatus& s) {
  return atomicWriteFile(path, 0600, connectionStatusText(s),
                         {.prefix = ".estado-"});
}

std::optional<connectionStatus> readConnectionStatus(const std::string& path) {
  auto text = readPrivateFile(
      path, {.maxSize = kStatusFileMax, .requirePrivate = true});
  if (!text) return std::nullopt;
  return parseConnectionStatus(*text);
}

}  // namespace nuvra
