/*
 * Maps the wire records to and from JSON and checks the formats of identifiers. Decoding goes
 * through tables that pair member names with struct fields, nested records naming their own
 * decoder, so parseReply reaches a job's model through decodeReply, decodeWorkJob and
 * decodeFreeRef. Encoding is written out by hand, because order and omissions matter there.
 * Decoders check types but not formats; callers apply the valid functions afterwards.
 */
#include "central/wire.h"

#include <utility>

namespace nuvra {

Status decodeFreeRef(const json::Value& v, freeRef& out) {
  // The table is static: it is built on the first call, which the language makes safe between
  // threads, and only read afterwards.
  static const json::Fields<freeRef> kFields{
      {"id", &freeRef::ID},
      {"providerID", &freeRef::Provider},
      {"name", &freeRef::Name},
  };
  return kFields.decode(v, out);
}

Status decodeWorkJob(const json::Value& v, workJob& out) {
  // The model is a record of its own and so needs a decoder beside its field. A member added here
  // must also be added to writeWorkJob, or it is lost when a job is passed on.
  static const json::Fields<workJob> kFields{
      {"key", &workJob::Key},
      {"target", &workJob::Target},
      {"after", &workJob::After},
      {"delivery", &workJob::Delivery},
      {"id", &workJob::ID},
      {"work", &workJob::Work},
      {"sid", &workJob::SID},
      {"agent", &workJob::Agent},
      {"text", &workJob::Text},
      {"model", &workJob::Model, decodeFreeRef},
  };
  return kFields.decode(v, out);
}

Status decodeEnrollment(const json::Value& v, enrollment& out) {
  static const json::Fields<enrollment> kFields{
      {"id", &enrollment::ID},
      {"secret", &enrollment::Secret},
  };
  return kFields.decode(v, out);
}

Status decodeReply(const json::Value& v, reply& out) {
  // The first two fields belong to the enrollment base, yet are listed again because they sit at
  // the top level of the answer; decodeEnrollment is not involved.
  static const json::Fields<reply> kFields{
      {"id", &reply::ID},
      {"secret", &reply::Secret},
      {"code", &reply::Code},
      {"expiresIn", &reply::ExpiresIn},
      {"paired", &reply::Paired},
      {"job", &reply::Job, decodeWorkJob},
  };
  return kFields.decode(v, out);
}

Result<reply> parseReply(std::string body) {
  json::Parser parser;
  auto value = parser.parseOwned(std::move(body), json::Mode::kFirst);
  if (!value) {
    return fail(Error::wrap("resposta inválida da central", value.error()));
  }
  // Handed out only after the whole decode succeeds, so a caller cannot see a half-filled reply.
  reply out;
  if (auto st = decodeReply(*value, out); !st) {
    return fail(Error::wrap("resposta inválida da central", st.error()));
  }
  return out;
}

void writeFreeRef(json::Writer& w, const freeRef& ref) {
  w.beginObject();
  w.member("id", ref.ID);
  w.member("providerID", ref.Provider);
  if (!ref.Name.empty()) w.member("name", ref.Name);
  w.endObject();
}

void writeWorkJob(json::Writer& w, const workJob& job) {
  w.beginObject();
  // Leaving out an empty string loses nothing on reading, since an absent member decodes to the
  // same empty string. The numbers below are written even when 0.
  if (!job.Key.empty()) w.member("key", job.Key);
  if (!job.Target.empty()) w.member("target", job.Target);
  w.member("after", job.After);
  w.member("delivery", job.Delivery);
  w.member("id", job.ID);
  w.member("work", job.Work);
  w.member("sid", job.SID);
  w.member("agent", job.Agent);
  w.member("text", job.Text);
  w.key("model");
  if (job.Model) {
    writeFreeRef(w, *job.Model);
  } else {
    w.null();
  }
  w.endObject();
}

void writeEnrollment(json::Writer& w, const enrollment& e) {
  w.beginObject();
  w.member("id", e.ID);
  w.member("secret", e.Secret);
  w.endObject();
}

std::string encodeFreeRef(const freeRef& ref) {
  json::Writer w;
  writeFreeRef(w, ref);
  return w.take();
}

std::string encodeWorkJob(const workJob& job) {
  json::Writer w;
  writeWorkJob(w, job);
  return w.take();
}

std::string encodeEnrollment(const enrollment& e) {
  json::Writer w;
  writeEnrollment(w, e);
  return w.take();
}

namespace {

// True for an empty text, so each caller must fix the length itself.
bool allOf(std::string_view s, bool (*ok)(char)) {
  for (char c : s)
    if (!ok(c)) return false;
  return true;
}

bool lowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool upperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
bool urlBase64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

bool validID(std::string_view s) { return s.size() == 32 && allOf(s, lowerHex); }

bool validSecret(std::string_view s) {
  return s.size() == 43 && allOf(s, urlBase64);
}

bool validCode(std::string_view s) {
  // The length test must come first: it keeps s[4] and substr(5) within the text. For "AB12-CD34"
  // the two halves are positions 0 to 3 and 5 to 8.
  return s.size() == 9 && s[4] == '-' && allOf(s.substr(0, 4), upperHex) &&
         allOf(s.substr(5), upperHex);
}

}  // namespace nuvra
