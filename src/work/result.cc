#include "work/result.h"

namespace nuvra {

jobResult errorResult(int status, std::string_view message) {
  json::Writer w;
  w.beginObject().member("error", message).endObject();
  return jobResult{status, json::RawValue::fromWriter(std::move(w))};
}

jobResult okResult() {
  json::Writer w;
  w.beginObject().member("ok", true).endObject();
  return jobResult{200, json::RawValue::fromWriter(std::move(w))};
}

}  // namespace nuvra
