// The central's answers: the body of a 200 answer as send reads it (at most
// kReplyCap bytes, the first JSON value) into a reply.
//
// Properties: every text of the reply is valid UTF-8; what follows a value
// that decoded is never looked at (the same bytes with more after them
// decode to the same reply); a job written for the agent host parses and
// decodes back to the same job.
#include <string>

#include "central/client.h"
#include "central/wire.h"
#include "check.h"

namespace nuvra::fuzz {
namespace {

bool sameReply(const reply& a, const reply& b) {
  if (a.Job.has_value() != b.Job.has_value()) return false;
  if (a.Job && !same(*a.Job, *b.Job)) return false;
  return a.ID == b.ID && a.Secret == b.Secret && a.Code == b.Code &&
         a.ExpiresIn == b.ExpiresIn && a.Paired == b.Paired;
}

void run(std::string_view input) {
  std::string body(input.substr(0, kReplyCap));
  auto r = parseReply(body);
  if (!r) {
    FUZZ_CHECK(r.error().is(json::errSyntax) || r.error().is(json::errType));
    return;
  }
  checkUtf8(r->ID);
  checkUtf8(r->Secret);
  checkUtf8(r->Code);
  if (r->Job) checkUtf8(*r->Job);

  auto again = parseReply(body + " " + std::string(input));
  FUZZ_CHECK(again && sameReply(*r, *again));

  if (r->Job) {
    std::string line = encodeWorkJob(*r->Job);
    checkWritten(line);
    workJob back;
    FUZZ_CHECK(json::decodeText<workJob>(line, back, decodeWorkJob));
    FUZZ_CHECK(same(*r->Job, back));
  }
}

}  // namespace
}  // namespace nuvra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nuvra::fuzz::run(nuvra::fuzz::text(data, size));
  return 0;
}
