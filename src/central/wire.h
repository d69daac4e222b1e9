// The records that cross the wire between the connector and the central,
// and the formats of the identifiers it issues.
//
// Decoders follow the JSON reading rules of core/json.h (member names in any
// letter case, unknown members ignored, null or absent members leave the
// zero value) and return json::errType or json::errSyntax identities.
// Writers produce the exact member order and omissions the central and the
// agent host expect. All functions are pure and safe from any task.
#ifndef NUVRA_CENTRAL_WIRE_H_
#define NUVRA_CENTRAL_WIRE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace nuvra {

// A model reference: "id", "providerID", and "name" left out when empty.
struct freeRef {
  std::string ID;        // "id"
  std::string Provider;  // "providerID"
  std::string Name;      // "name"
};

// One unit of work that the phone app left at the central.
struct workJob {
  std::string Key;       // "key", left out when empty
  std::string Target;    // "target", left out when empty
  int64_t After = 0;     // "after"
  int64_t Delivery = 0;  // "delivery"
  std::string ID;        // "id"
  std::string Work;      // "work"
  std::string SID;       // "sid"
  std::string Agent;     // "agent"
  std::string Text;      // "text"
  std::optional<freeRef> Model;  // "model", null when absent
};

// The machine's credentials.
struct enrollment {
  std::string ID;      // "id"
  std::string Secret;  // "secret"
};

// Every answer of the central. It embeds enrollment: "id" and "secret" are
// members of the answer itself.
struct reply : enrollment {
  std::string Code;              // "code"
  int64_t ExpiresIn = 0;         // "expiresIn"
  bool Paired = false;           // "paired"
  std::optional<workJob> Job;    // "job"; absent or null: no work
};

Status decodeFreeRef(const json::Value& v, freeRef& out);
Status decodeWorkJob(const json::Value& v, workJob& out);
Status decodeEnrollment(const json::Value& v, enrollment& out);
Status decodeReply(const json::Value& v, reply& out);

// The body of a 200 answer as send reads it (send keeps at most kReplyCap
// bytes of it): the first JSON value, decoded into a fresh reply;
// what follows that value is never looked at, and a value cut off at the end
// is a syntax error. Errors: json::errSyntax or json::errType, wrapped with
// "resposta inválida da central".
Result<reply> parseReply(std::string body);

// {"id":..,"providerID":..[,"name":..]}
void writeFreeRef(json::Writer& w, const freeRef& ref);
// Members in field order; "key" and "target" left out when empty; "model"
// written as null when absent.
void writeWorkJob(json::Writer& w, const workJob& job);
// {"id":..,"secret":..}
void writeEnrollment(json::Writer& w, const enrollment& e);

// Compact texts of the writers above (no trailing line feed).
std::string encodeFreeRef(const freeRef& ref);
std::string encodeWorkJob(const workJob& job);
std::string encodeEnrollment(const enrollment& e);

// Identifier formats; each matches the whole text, with nothing after the
// last character (not even a line feed).
// Machine and job ids: exactly 32 of 0-9 and a-f.
bool validID(std::string_view s);
// Machine secrets: exactly 43 of A-Z, a-z, 0-9, "_" and "-".
bool validSecret(std::string_view s);
// Pairing codes: four of 0-9 and A-F, "-", four of 0-9 and A-F.
bool validCode(std::string_view s);

}  // namespace nuvra

#endif  // NUVRA_CENTRAL_WIRE_H_
