/*
 * Keeps sessions, their messages and a model catalogue in memory and answers requests on them as a
 * status code with a JSON body. State comes in through load, which replaces the sessions as a
 * whole, or grows through createSession and prompt. The request methods share one pattern: check
 * the id or body, take mu_, look the session up, change it if need be, and render it through
 * sessionJson or messageJson. The helpers find and newID touch shared members without locking, so
 * their callers must already hold mu_. JSON kept for later is stored as compact text, so nothing
 * in the store points into a parser.
 */
#include "store.h"

#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>

#include "json_out.h"

namespace nuvra::standin {
namespace {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// OpenCode's error body: the error's kind and a message.
ApiAnswer fail(int status, std::string_view tag, std::string_view message) {
  return {status, errorBody(tag, message)};
}

// Answered for an id that is well formed but matches no session; a malformed one gets the 400 of
// invalid instead.
ApiAnswer notFound(const std::string& id) {
  return fail(404, "SessionNotFoundError", "Session not found: " + id);
}

ApiAnswer invalid(std::string_view message) {
  return fail(400, "InvalidRequestError", message);
}

// The data is spliced in unescaped, so the caller must pass finished JSON such as an object or the
// word true, never plain text.
ApiAnswer ok(std::string_view dataJson) {
  return {200, "{\"data\":" + std::string(dataJson) + "}"};
}

// Lists come with a cursor beside the data; the stand-in has no further
// pages.
ApiAnswer okList(std::string_view dataJson) {
  return {200, "{\"data\":" + std::string(dataJson) +
                   ",\"cursor\":{\"previous\":null,\"next\":null}}"};
}

// Milliseconds since the Unix epoch, from the wall clock. Values can step back if the system time
// is set back, so they are not a strict order of events.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string isoNow() {
  std::time_t t = std::time(nullptr);
  // gmtime_r fills a local struct instead of a shared static one, so concurrent calls do not
  // disturb each other. The formatted text takes 20 characters and a terminator, which fits the
  // buffer.
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Readers of optional members: an absent or null member leaves `out` as it
// is; a member of another type answers false.
bool readString(const object& o, std::string_view key, std::string& out) {
  element e;
  // The lookup yields a non-zero error code when the member is absent. Returning true there lets
  // callers set a default first and have it survive.
  if (o[key].get(e) || e.is_null()) return true;
  std::string_view v;
  if (e.get(v)) return false;
  // The view points into the parser's document, so the text is copied to outlive it.
  out = std::string(v);
  return true;
}

// Only whole numbers that fit in 64 signed bits pass; a fraction such as 1.5 or a quoted number
// counts as a wrong type.
bool readInt(const object& o, std::string_view key, int64_t& out) {
  element e;
  if (o[key].get(e) || e.is_null()) return true;
  return !e.get(out);
}

// Keeps a whole object or array as compact text for splicing into later answers. Only its outer
// type is checked against `want`; what is inside passes through unexamined.
bool readRaw(const object& o, std::string_view key, element_type want,
             std::string& out) {
  element e;
  if (o[key].get(e) || e.is_null()) return true;
  if (e.type() != want) return false;
  out = simdjson::minify(e);
  return true;
}

// `present` tells an absent or null member, which is no error, from one that was found; `out` may
// be read only when it is true. The object borrows from the parser, which must stay alive while it
// is in use.
bool readObject(const object& o, std::string_view key, object& out,
                bool& present) {
  element e;
  present = false;
  if (o[key].get(e) || e.is_null()) return true;
  if (e.get(out)) return false;
  present = true;
  return true;
}

// A model reference as sessions and messages carry it.
std::string modelRef(std::string_view id, std::string_view provider) {
  JsonOut out;
  out.beginObject()
      .key("id")
      .str(id)
      .key("providerID")
      .str(provider)
      .key("variant")
      .str("default")
      .endObject();
  return out.text();
}

// Session ids begin with "ses"; another id is malformed, not unknown.
bool sessionIdShape(const std::string& id) { return id.rfind("ses", 0) == 0; }

// Spliced into each session as it stands, since no token use is counted here.
constexpr std::string_view kTokens =
    R"({"input":0,"output":0,"reasoning":0,"cache":{"read":0,"write":0}})";

// The entries differ on purpose-relevant points: one id is listed under two providers, so an id
// alone does not pick out a model, and there are a deprecated, a disabled and an embedding entry,
// as well as two without a "limit".
constexpr std::string_view kCatalog = R"json([
{"id":"claude-sonnet-4-5","providerID":"anthropic","name":"Claude Sonnet 4.5","type":"chat","status":"active","enabled":true,"variants":[{"id":"low"},{"id":"medium"},{"id":"high"},{"id":"max"}],"cost":[{"input":3,"output":15,"cache":{"read":0.3,"write":3.75}}],"limit":{"context":200000,"output":64000}},
{"id":"big-pickle","providerID":"opencode","name":"Big Pickle","type":"chat","status":"active","enabled":true,"variants":[{"id":"high"},{"id":"fast"}],"cost":[{"input":0,"output":0},{"input":0.5,"output":2}],"limit":{"context":128000,"output":16000}},
{"id":"longcat-2.5-free","providerID":"opencode","name":"LongCat 2.5 Free","type":"chat","status":"active","enabled":true,"variants":[],"cost":[{"input":0,"output":0}],"limit":{"context":128000,"output":8192}},
{"id":"mimo-v2.6-flash-free","providerID":"opencode-go","name":"MiMo V2.6 Flash Free (Go)","type":"chat","status":"active","enabled":true,"variants":[{"id":"low"}],"cost":[{"input":0,"output":0}],"limit":{"context":64000,"output":8192}},
{"id":"mimo-v2.6-flash-free","providerID":"opencode","name":"MiMo V2.6 Flash Free","type":"chat","status":"active","enabled":true,"variants":[{"id":"minimal"},{"id":"low"},{"id":"high"},{"id":"turbo"}],"cost":[{"input":0,"output":0,"cache":{"read":0,"write":0}}],"limit":{"context":64000,"output":8192}},
{"id":"hy4-flash-free","providerID":"opencode","name":"Hy4 Flash Free","type":"chat","status":"active","enabled":true,"variants":[{"id":"medium"}],"cost":[{"input":0,"output":0},{"input":-0.0,"output":0.0}],"limit":{"context":32000,"output":4096}},
{"id":"deepseek-v4.1-flash-free","providerID":"opencode","name":"DeepSeek V4.1 Flash Free","type":"chat","status":"deprecated","enabled":true,"variants":[],"cost":[{"input":0,"output":0}],"limit":{"context":64000,"output":8192}},
{"id":"text-embed-free","providerID":"opencode","name":"Text Embed Free","type":"embedding","status":"active","enabled":true,"variants":[],"cost":[{"input":0,"output":0}]},
{"id":"qwen-coder-free","providerID":"opencode","name":"Qwen Coder Free","type":"chat","status":"active","enabled":false,"variants":[],"cost":[{"input":0,"output":0}]},
{"id":"gpt-5.1-mini","providerID":"openai","name":"GPT-5.1 mini","type":"chat","status":"active","enabled":true,"variants":[{"id":"minimal"},{"id":"low"},{"id":"medium"},{"id":"high"}],"cost":[{"input":0.25,"output":2}],"limit":{"context":400000,"output":128000}}
])json";

}  // namespace

// Defined outside the anonymous namespace, so other sources can build the same error shape that
// fail uses here.
std::string errorBody(std::string_view tag, std::string_view message) {
  JsonOut out;
  out.beginObject().key("_tag").str(tag).key("message").str(message).endObject();
  return out.text();
}

// Gives the text as written above, line breaks included, whereas the catalog method sends the
// compact copy made by the constructor. The view refers to static storage and does not expire.
std::string_view builtinCatalog() { return kCatalog; }

Store::Store(StoreOptions options)
    : options_(options), random_(std::random_device{}()) {
  simdjson::dom::parser parser;
  element catalog;
  // The built-in text is valid JSON; kept compact like every answer.
  if (!parser.parse(kCatalog.data(), kCatalog.size()).get(catalog)) {
    catalogJson_ = simdjson::minify(catalog);
  }
}

// All or nothing: the state is built in local variables and moved into the members only after the
// last check, so any error leaves the store as it was. A valid object without "sessions" empties
// the session list.
std::expected<void, std::string> Store::load(std::string_view stateJson) {
  // Held during parsing too, because messages without an id draw one from newID, which uses the
  // shared random generator.
  std::lock_guard lock(mu_);
  simdjson::dom::parser parser;
  element root;
  object top;
  if (parser.parse(stateJson.data(), stateJson.size()).get(root)) {
    return std::unexpected("the state file is not JSON");
  }
  if (root.get(top)) {
    return std::unexpected("the state file is not a JSON object");
  }

  std::vector<Session> sessions;
  std::set<std::string> ids;
  element list;
  if (!top["sessions"].get(list) && !list.is_null()) {
    array items;
    if (list.get(items)) return std::unexpected("\"sessions\" is not a list");
    size_t index = 0;
    for (element item : items) {
      // Positions in error texts count from zero, so the first entry is "session 0".
      std::string where = "session " + std::to_string(index++);
      object o;
      if (item.get(o)) return std::unexpected(where + " is not an object");
      Session s;
      object location, time;
      bool hasLocation = false, hasTime = false;
      // The chain stops at the first member of a wrong type. The nested location and time objects
      // are opened further down, and only if the whole chain passed and they were present.
      bool good =
          readString(o, "id", s.id) && readString(o, "title", s.title) &&
          readString(o, "agent", s.agent) &&
          readString(o, "parentID", s.parentID) &&
          readRaw(o, "metadata", element_type::OBJECT, s.metadataJson) &&
          readRaw(o, "permissions", element_type::ARRAY, s.permissionsJson) &&
          readRaw(o, "model", element_type::OBJECT, s.modelJson) &&
          readObject(o, "location", location, hasLocation) &&
          readObject(o, "time", time, hasTime);
      if (good && hasLocation) {
        good = readString(location, "directory", s.directory);
      }
      if (good && hasTime) {
        good = readInt(time, "created", s.created) &&
               readInt(time, "updated", s.updated) &&
               readInt(time, "archived", s.archived);
      }
      if (!good)
        return std::unexpected(where + " has a member of a wrong type");
      // A missing, a null and an empty id all end up here, since the readers leave the string
      // empty for the first two.
      if (s.id.empty()) return std::unexpected(where + " has no \"id\"");
      if (!ids.insert(s.id).second) {
        return std::unexpected(where + " repeats the id " + s.id);
      }
      // listSessions sorts on the updated time, so a session with 0 there is placed by its
      // creation time instead.
      if (s.updated == 0) s.updated = s.created;

      element messages;
      if (!o["messages"].get(messages) && !messages.is_null()) {
        array mitems;
        if (messages.get(mitems)) {
          return std::unexpected(where + ": \"messages\" is not a list");
        }
        size_t mindex = 0;
        for (element mitem : mitems) {
          std::string mwhere = where + ", message " + std::to_string(mindex++);
          object m;
          if (mitem.get(m))
            return std::unexpected(mwhere + " is not an object");
          Message msg;
          object mtime;
          bool hasMtime = false;
          bool mgood =
              readString(m, "id", msg.id) && readString(m, "type", msg.type) &&
              readString(m, "text", msg.text) &&
              readString(m, "outcome", msg.outcome) &&
              readString(m, "agent", msg.agent) &&
              readRaw(m, "model", element_type::OBJECT, msg.modelJson) &&
              readRaw(m, "content", element_type::ARRAY, msg.contentJson) &&
              readObject(m, "time", mtime, hasMtime);
          if (mgood && hasMtime) {
            mgood = readInt(mtime, "created", msg.created) &&
                    readInt(mtime, "completed", msg.completed);
          }
          if (!mgood) {
            return std::unexpected(mwhere + " has a member of a wrong type");
          }
          // Unlike a session, a message may come without an id and is then given a fresh one.
          if (msg.id.empty()) msg.id = newID("msg_");
          s.messages.push_back(std::move(msg));
        }
      }
      sessions.push_back(std::move(s));
    }
  }

  std::string catalog;
  element models;
  if (!top["models"].get(models) && !models.is_null()) {
    // Only the outer type is checked; the entries are served later just as they were given.
    if (models.type() != element_type::ARRAY) {
      return std::unexpected("\"models\" is not a list");
    }
    catalog = simdjson::minify(models);
  }

  sessions_ = std::move(sessions);
  // An empty list is the text "[]", which is not empty, so it does replace the catalogue. Only an
  // absent or null "models" leaves the string empty and keeps the current one.
  if (!catalog.empty()) catalogJson_ = std::move(catalog);
  return {};
}

// Scans the list in order and returns a pointer into the vector, or null. The pointer is good only
// while mu_ is held and until sessions_ grows or is replaced.
Store::Session* Store::find(const std::string& id) {
  for (Session& s : sessions_) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

std::string Store::newID(std::string_view prefix) {
  static constexpr char kAlphabet[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // The array's size is 63 with the terminator, so subtracting 2 gives 61, the index of the last
  // of 62 characters; both bounds are inclusive.
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string id(prefix);
  // Nothing checks the result against existing ids; uniqueness rests on 26 random characters. With
  // the prefix "ses_" the result passes sessionIdShape.
  for (int i = 0; i < 26; ++i) id += kAlphabet[pick(random_)];
  return id;
}

// Shaped as OpenCode answers: "parentID" only for a sub-session,
// "time.archived" only once archived, and members the connector does not
// read ("projectID", "cost", "tokens").
std::string Store::sessionJson(const Session& s) {
  JsonOut out;
  out.beginObject()
      .key("id")
      .str(s.id)
      .key("projectID")
      .str("global")
      .key("title")
      .str(s.title)
      .key("agent")
      .str(s.agent);
  if (!s.parentID.empty()) out.key("parentID").str(s.parentID);
  // Metadata and permissions go in unescaped, so both strings must hold valid JSON at all times.
  // readRaw guarantees that for given values.
  out.key("metadata")
      .raw(s.metadataJson)
      .key("permissions")
      .raw(s.permissionsJson)
      .key("location")
      .beginObject()
      .key("directory")
      .str(s.directory)
      .endObject();
  // An empty string means no model is known; it is no JSON value, so the member is left out
  // altogether.
  if (!s.modelJson.empty()) out.key("model").raw(s.modelJson);
  out.key("cost").num(0).key("tokens").raw(kTokens);
  out.key("time")
      .beginObject()
      .key("created")
      .num(s.created)
      .key("updated")
      .num(s.updated);
  if (s.archived != 0) out.key("archived").num(s.archived);
  out.endObject().endObject();
  return out.text();
}

// Shaped as OpenCode answers: a user message has its text at the top level
// and only a creation time; other messages carry their text in content
// parts, a model only when they have one, and a completion time once done.
std::string Store::messageJson(const Message& m) {
  JsonOut out;
  out.beginObject().key("id").str(m.id).key("type").str(m.type);
  // User messages return early, so an outcome, agent, model or content set on one never shows in
  // an answer.
  if (m.type == "user") {
    out.key("text")
        .str(m.text)
        .key("time")
        .beginObject()
        .key("created")
        .num(m.created)
        .endObject()
        .endObject();
    return out.text();
  }
  if (!m.text.empty()) out.key("text").str(m.text);
  if (!m.outcome.empty()) out.key("outcome").str(m.outcome);
  if (!m.agent.empty()) out.key("agent").str(m.agent);
  if (!m.modelJson.empty()) out.key("model").raw(m.modelJson);
  if (!m.finish.empty()) out.key("finish").str(m.finish);
  out.key("time").beginObject().key("created").num(m.created);
  // A completion time of 0 stands for a message still running; interrupt picks its targets by the
  // same test.
  if (m.completed != 0) out.key("completed").num(m.completed);
  out.endObject().key("content").raw(m.contentJson).endObject();
  return out.text();
}

// Without `archived` both kinds are listed; true keeps only archived sessions and false only the
// others. The result is ordered by updated time, latest first.
ApiAnswer Store::listSessions(std::optional<int64_t> limit,
                              std::optional<bool> archived) {
  std::lock_guard lock(mu_);
  std::vector<const Session*> order;
  // Walking backwards and then sorting stably puts the later added session first among equal
  // times. Sessions A, B, C updated at 5, 9, 5 are collected as C, B, A and come out as B, C, A.
  for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it) {
    if (archived && *archived != (it->archived != 0)) continue;
    order.push_back(&*it);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const Session* a, const Session* b) {
                     return a->updated > b->updated;
                   });
  // Cut after sorting, so the most recently updated sessions are the ones kept. A limit of 0 gives
  // an empty list.
  if (limit && order.size() > static_cast<size_t>(*limit)) {
    order.resize(static_cast<size_t>(*limit));
  }
  JsonOut out;
  out.beginArray();
  for (const Session* s : order) out.raw(sessionJson(*s));
  out.endArray();
  return okList(out.text());
}

ApiAnswer Store::getSession(const std::string& id) {
  // The shape is tested before the lock, as it needs no shared state; a malformed id gets 400 and
  // an unknown one 404.
  if (!sessionIdShape(id)) return invalid("Invalid session ID");
  std::lock_guard lock(mu_);
  const Session* s = find(id);
  if (!s) return notFound(id);
  return ok(sessionJson(*s));
}

ApiAnswer Store::listMessages(const std::string& id,
                              std::optional<int64_t> limit) {
  if (!sessionIdShape(id)) return invalid("Invalid session ID");
  std::lock_guard lock(mu_);
  const Session* s = find(id);
  if (!s) return notFound(id);
  size_t first = 0;
  // The limit keeps the end of the conversation, still oldest first: with 5 messages and a limit
  // of 2, `first` is 3 and the messages at 3 and 4 are sent.
  if (limit && s->messages.size() > static_cast<size_t>(*limit)) {
    first = s->messages.size() - static_cast<size_t>(*limit);
  }
  JsonOut out;
  out.beginArray();
  for (size_t i = first; i < s->messages.size(); ++i) {
    out.raw(messageJson(s->messages[i]));
  }
  out.endArray();
  return okList(out.text());
}

ApiAnswer Store::createSession(std::string_view body,
                               const std::string& directory) {
  simdjson::dom::parser parser;
  element root;
  object o;
  if (parser.parse(body.data(), body.size()).get(root) || root.get(o)) {
    return invalid("the body is not a JSON object");
  }
  Session s;
  // Defaults go in before the body is read, because the readers overwrite a field only when its
  // member is present and not null. An explicit empty title therefore replaces the default one.
  s.agent = "build";
  s.directory = directory;
  s.title = "New session - " + isoNow();
  object location, model;
  bool hasLocation = false, hasModel = false;
  bool good =
      readString(o, "agent", s.agent) && readString(o, "title", s.title) &&
      readString(o, "parentID", s.parentID) &&
      readRaw(o, "metadata", element_type::OBJECT, s.metadataJson) &&
      readRaw(o, "permissions", element_type::ARRAY, s.permissionsJson) &&
      readObject(o, "location", location, hasLocation) &&
      readObject(o, "model", model, hasModel);
  // The body's own directory wins over the one passed as an argument.
  if (good && hasLocation)
    good = readString(location, "directory", s.directory);
  std::string modelID, providerID;
  if (good && hasModel) {
    good = readString(model, "id", modelID) &&
           readString(model, "providerID", providerID);
  }
  if (!good) return invalid("a member of the new session has a wrong type");
  if (s.agent.empty()) return invalid("the agent is empty");
  // The emptiness test must come first, as front() on an empty string is undefined.
  if (s.directory.empty() || s.directory.front() != '/') {
    return invalid("the session's directory is not an absolute path");
  }
  // OpenCode takes any model here, known or not, and names it as given.
  if (hasModel) s.modelJson = modelRef(modelID, providerID);

  // Parsing and checking are done by now, so the lock covers only the parent lookup and the
  // insertion, which have to happen together.
  std::lock_guard lock(mu_);
  if (!s.parentID.empty() && !find(s.parentID)) {
    return invalid("unknown parent session: " + s.parentID);
  }
  s.id = newID("ses_");
  s.created = s.updated = nowMs();
  sessions_.push_back(std::move(s));
  // `s` has been moved from, so the answer is rendered from the stored copy.
  return ok(sessionJson(sessions_.back()));
}

// A prompt gives what OpenCode's agent loop gives: the user's message, then
// one assistant message per step. The first step thinks and reads a file
// (a reasoning part and a tool part, no text); the second writes the reply
// text. With pending replies the second step stays running, its text part
// still empty, until an interrupt.
ApiAnswer Store::prompt(const std::string& id, std::string_view body) {
  if (!sessionIdShape(id)) return invalid("Invalid session ID");
  simdjson::dom::parser parser;
  element root;
  object o;
  if (parser.parse(body.data(), body.size()).get(root) || root.get(o)) {
    return invalid("the body is not a JSON object");
  }
  std::string text;
  // A missing, null, empty or non-string text all get the same answer, before any message is
  // added.
  if (!readString(o, "text", text) || text.empty()) {
    return invalid("the prompt has no text");
  }

  // Held until the end, so no other request sees the user's message without the two steps after
  // it.
  std::lock_guard lock(mu_);
  // The pointer stays valid below, since only this session's message list grows, not sessions_
  // itself.
  Session* s = find(id);
  if (!s) return notFound(id);
  int64_t now = nowMs();

  Message user;
  user.id = newID("msg_");
  user.type = "user";
  user.text = text;
  user.created = now;
  s->messages.push_back(std::move(user));

  Message step;
  step.id = newID("msg_");
  step.type = "assistant";
  step.agent = s->agent;
  step.modelJson = s->modelJson;
  step.created = now;
  JsonOut tools;
  tools.beginArray()
      .beginObject()
      .key("type")
      .str("reasoning")
      .key("id")
      .str("reasoning-0")
      .key("text")
      .str("Reading the request.")
      .key("time")
      .beginObject()
      .key("created")
      .num(now)
      .key("completed")
      .num(now)
      .endObject()
      .endObject()
      .beginObject()
      .key("type")
      .str("tool")
      .key("id")
      .str("call_" + newID(""))
      .key("name")
      .str("read")
      .key("provider")
      .raw(R"({"executed":false})")
      .key("state")
      .raw(R"({"status":"completed","input":{"path":"README.md"},"content":[]})")
      .key("time")
      .beginObject()
      .key("created")
      .num(now)
      .key("ran")
      .num(now)
      .key("completed")
      .num(now)
      .endObject()
      .endObject()
      .endArray();
  step.contentJson = tools.text();
  step.outcome = "completed";
  step.finish = "tool-calls";
  // A non-zero time marks this step as done, so a later interrupt passes over it.
  step.completed = nowMs();
  s->messages.push_back(std::move(step));

  Message reply;
  reply.id = newID("msg_");
  reply.type = "assistant";
  reply.agent = s->agent;
  reply.modelJson = s->modelJson;
  reply.created = nowMs();
  JsonOut content;
  content.beginArray()
      .beginObject()
      .key("type")
      .str("text")
      .key("id")
      .str("text-0")
      .key("text")
      .str(options_.pendingReplies ? "" : "Stand-in reply to: " + text)
      .endObject()
      .endArray();
  reply.contentJson = content.text();
  // Skipped for pending replies, which leaves the outcome, finish and completion time unset; that
  // is how interrupt recognises the reply as running.
  if (!options_.pendingReplies) {
    reply.outcome = "completed";
    reply.finish = "stop";
    reply.completed = nowMs();
  }
  // Copied rather than moved, because the reply is rendered once more for the answer.
  s->messages.push_back(reply);
  // Moves the session to the front of listSessions, which sorts on this time.
  s->updated = now;
  return ok(messageJson(reply));
}

// Ends each assistant message still running in the session and answers true whether or not there
// was one, so a repeated call succeeds and changes nothing.
ApiAnswer Store::interrupt(const std::string& id) {
  if (!sessionIdShape(id)) return invalid("Invalid session ID");
  std::lock_guard lock(mu_);
  Session* s = find(id);
  if (!s) return notFound(id);
  int64_t now = nowMs();
  bool stopped = false;
  for (Message& m : s->messages) {
    if (m.type == "assistant" && m.completed == 0) {
      m.completed = now;
      m.outcome = "interrupted";
      m.finish = "error";
      stopped = true;
    }
  }
  // The idle message is added after the loop, since appending inside it could reallocate the list
  // being walked. It is added once, however many messages were stopped.
  if (stopped) {
    Message idle;
    idle.id = newID("msg_");
    idle.type = "idle";
    idle.outcome = "interrupted";
    idle.agent = s->agent;
    idle.created = idle.completed = now;
    s->messages.push_back(std::move(idle));
    s->updated = now;
  }
  return ok("true");
}

// Beside the data, the location the catalogue was read for.
ApiAnswer Store::catalog(const std::string& directory) {
  std::lock_guard lock(mu_);
  // The first emptyCatalogReads calls get an empty list. With a setting of 2, the counter is 0 and
  // 1 on the first two calls, and the third call gets the catalogue. The count is shared by all
  // directories.
  bool empty = catalogReads_ < options_.emptyCatalogReads;
  ++catalogReads_;
  JsonOut location;
  // The directory is only echoed back; it has no effect on which models are listed.
  location.beginObject().key("directory").str(directory).endObject();
  return {200, "{\"location\":" + location.text() + ",\"data\":" +
                   (empty ? std::string("[]") : catalogJson_) + "}"};
}

}  // namespace nuvra::standin
