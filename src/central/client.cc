#include "central/client.h"

#include "central/central_config.h"

namespace nuvra {
namespace {

http::ClientOptions httpOptions(const cloudOptions& o) {
  http::ClientOptions h;
  h.timeout = o.timeout;
  h.proxy = http::ProxyMode::fromEnvironment;
  h.caFile = o.caFile;
  h.bodyCap = kReplyCap;
  return h;
}

}  // namespace

cloudOptions cloudOptions::fromBuild() {
  cloudOptions o;
  o.origin = build::kCentralOrigin;
  o.caFile = build::kCentralCaFile;
  return o;
}

cloud::cloud(cloudOptions options)
    : base_(options.origin + std::string(kConnectorsPath)),
      client_(httpOptions(options)) {}

std::string cloud::endpoint(std::string_view path) const {
  return base_ + std::string(path);
}

Result<reply> cloud::send(const CancelToken& ctx, std::string_view path,
                          const json::Map& body,
                          std::string_view bearer) const {
  http::Request req;
  req.method = "POST";
  req.url = endpoint(path);
  req.headers.emplace_back("Content-Type", "application/json");
  if (!bearer.empty()) {
    req.headers.emplace_back("Authorization",
                             "Bearer " + std::string(bearer));
  }
  req.userAgent = std::string(kUserAgent);
  req.body = body.encode();
  req.bodyOnlyIf200 = true;

  auto resp = client_.send(ctx, req);
  if (!resp) return fail(std::move(resp.error()));
  if (resp->status != 200) return fail(requestError(resp->status));

  // A value cut off at the cap is a syntax error; what follows a complete
  // first value is never looked at.
  return parseReply(std::move(resp->body));
}

}  // namespace nuvra
