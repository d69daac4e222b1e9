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

ApiAnswer fail(int status, std::string_view message) {
  JsonOut out;
  out.beginObject().key("error").str(message).endObject();
  return {status, out.text()};
}

ApiAnswer ok(std::string_view dataJson) {
  return {200, "{\"data\":" + std::string(dataJson) + "}"};
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string isoNow() {
  std::time_t t = std::time(nullptr);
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
  if (o[key].get(e) || e.is_null()) return true;
  std::string_view v;
  if (e.get(v)) return false;
  out = std::string(v);
  return true;
}

bool readInt(const object& o, std::string_view key, int64_t& out) {
  element e;
  if (o[key].get(e) || e.is_null()) return true;
  return !e.get(out);
}

bool readRaw(const object& o, std::string_view key, element_type want,
             std::string& out) {
  element e;
  if (o[key].get(e) || e.is_null()) return true;
  if (e.type() != want) return false;
  out = simdjson::minify(e);
  return true;
}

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
std::string modelRef(std::string_view id, std::string_view provider,
                     std::string_view name) {
  JsonOut out;
  out.beginObject().key("id").str(id).key("providerID").str(provider);
  if (!name.empty()) out.key("name").str(name);
  out.endObject();
  return out.text();
}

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

std::expected<void, std::string> Store::load(std::string_view stateJson) {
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
      std::string where = "session " + std::to_string(index++);
      object o;
      if (item.get(o)) return std::unexpected(where + " is not an object");
      Session s;
      object location, time;
      bool hasLocation = false, hasTime = false;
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
      if (s.id.empty()) return std::unexpected(where + " has no \"id\"");
      if (!ids.insert(s.id).second) {
        return std::unexpected(where + " repeats the id " + s.id);
      }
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
    if (models.type() != element_type::ARRAY) {
      return std::unexpected("\"models\" is not a list");
    }
    catalog = simdjson::minify(models);
  }

  sessions_ = std::move(sessions);
  if (!catalog.empty()) catalogJson_ = std::move(catalog);
  return {};
}

Store::Session* Store::find(const std::string& id) {
  for (Session& s : sessions_) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

std::string Store::newID(std::string_view prefix) {
  static constexpr char kAlphabet[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string id(prefix);
  for (int i = 0; i < 26; ++i) id += kAlphabet[pick(random_)];
  return id;
}

std::string Store::sessionJson(const Session& s) {
  JsonOut out;
  out.beginObject()
      .key("id")
      .str(s.id)
      .key("title")
      .str(s.title)
      .key("agent")
      .str(s.agent)
      .key("parentID")
      .str(s.parentID)
      .key("metadata")
      .raw(s.metadataJson)
      .key("permissions")
      .raw(s.permissionsJson)
      .key("location")
      .beginObject()
      .key("directory")
      .str(s.directory)
      .endObject();
  if (!s.modelJson.empty()) out.key("model").raw(s.modelJson);
  out.key("time")
      .beginObject()
      .key("created")
      .num(s.created)
      .key("updated")
      .num(s.updated)
      .key("archived")
      .num(s.archived)
      .endObject()
      .endObject();
  return out.text();
}

std::string Store::messageJson(const Message& m) {
  JsonOut out;
  out.beginObject()
      .key("id")
      .str(m.id)
      .key("type")
      .str(m.type)
      .key("text")
      .str(m.text)
      .key("outcome")
      .str(m.outcome)
      .key("agent")
      .str(m.agent);
  if (!m.modelJson.empty()) {
    out.key("model").raw(m.modelJson);
  } else {
    out.key("model").null();
  }
  out.key("time")
      .beginObject()
      .key("created")
      .num(m.created)
      .key("completed")
      .num(m.completed)
      .endObject()
      .key("content")
      .raw(m.contentJson)
      .endObject();
  return out.text();
}

ApiAnswer Store::listSessions(std::optional<int64_t> limit,
                              std::optional<bool> archived) {
  std::lock_guard lock(mu_);
  std::vector<const Session*> order;
  for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it) {
    if (archived && *archived != (it->archived != 0)) continue;
    order.push_back(&*it);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const Session* a, const Session* b) {
                     return a->updated > b->updated;
                   });
  if (limit && order.size() > static_cast<size_t>(*limit)) {
    order.resize(static_cast<size_t>(*limit));
  }
  JsonOut out;
  out.beginArray();
  for (const Session* s : order) out.raw(sessionJson(*s));
  out.endArray();
  return ok(out.text());
}

ApiAnswer Store::getSession(const std::string& id) {
  std::lock_guard lock(mu_);
  const Session* s = find(id);
  if (!s) return fail(404, "session not found: " + id);
  return ok(sessionJson(*s));
}

ApiAnswer Store::listMessages(const std::string& id,
                              std::optional<int64_t> limit) {
  std::lock_guard lock(mu_);
  const Session* s = find(id);
  if (!s) return fail(404, "session not found: " + id);
  size_t first = 0;
  if (limit && s->messages.size() > static_cast<size_t>(*limit)) {
    first = s->messages.size() - static_cast<size_t>(*limit);
  }
  JsonOut out;
  out.beginArray();
  for (size_t i = first; i < s->messages.size(); ++i) {
    out.raw(messageJson(s->messages[i]));
  }
  out.endArray();
  return ok(out.text());
}

ApiAnswer Store::createSession(std::string_view body,
                               const std::string& directory) {
  simdjson::dom::parser parser;
  element root;
  object o;
  if (parser.parse(body.data(), body.size()).get(root) || root.get(o)) {
    return fail(400, "the body is not a JSON object");
  }
  Session s;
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
  if (good && hasLocation)
    good = readString(location, "directory", s.directory);
  std::string modelID, providerID;
  if (good && hasModel) {
    good = readString(model, "id", modelID) &&
           readString(model, "providerID", providerID);
  }
  if (!good) return fail(400, "a member of the new session has a wrong type");
  if (s.agent.empty()) return fail(400, "the agent is empty");
  if (s.directory.empty() || s.directory.front() != '/') {
    return fail(400, "the session's directory is not an absolute path");
  }

  std::lock_guard lock(mu_);
  if (!s.parentID.empty() && !find(s.parentID)) {
    return fail(400, "unknown parent session: " + s.parentID);
  }
  if (hasModel) {
    simdjson::dom::parser catalogParser;
    element catalog;
    array models;
    bool found = false;
    if (!catalogParser.parse(catalogJson_).get(catalog) &&
        !catalog.get(models)) {
      for (element m : models) {
        object entry;
        std::string id, provider, name;
        if (m.get(entry) || !readString(entry, "id", id) ||
            !readString(entry, "providerID", provider) ||
            !readString(entry, "name", name)) {
          continue;
        }
        if (id == modelID && provider == providerID) {
          s.modelJson = modelRef(id, provider, name);
          found = true;
          break;
        }
      }
    }
    if (!found) {
      return fail(400, "unknown model: " + providerID + "/" + modelID);
    }
  }
  s.id = newID("ses_");
  s.created = s.updated = nowMs();
  sessions_.push_back(std::move(s));
  return ok(sessionJson(sessions_.back()));
}

ApiAnswer Store::prompt(const std::string& id, std::string_view body) {
  simdjson::dom::parser parser;
  element root;
  object o;
  if (parser.parse(body.data(), body.size()).get(root) || root.get(o)) {
    return fail(400, "the body is not a JSON object");
  }
  std::string text;
  if (!readString(o, "text", text) || text.empty()) {
    return fail(400, "the prompt has no text");
  }

  std::lock_guard lock(mu_);
  Session* s = find(id);
  if (!s) return fail(404, "session not found: " + id);
  int64_t now = nowMs();

  Message user;
  user.id = newID("msg_");
  user.type = "user";
  user.text = text;
  user.agent = s->agent;
  user.created = user.completed = now;
  JsonOut userContent;
  userContent.beginArray()
      .beginObject()
      .key("type")
      .str("text")
      .key("text")
      .str(text)
      .endObject()
      .endArray();
  user.contentJson = userContent.text();
  s->messages.push_back(std::move(user));

  Message reply;
  reply.id = newID("msg_");
  reply.type = "assistant";
  reply.agent = s->agent;
  reply.modelJson = s->modelJson;
  reply.created = now;
  if (options_.pendingReplies) {
    reply.contentJson = "[]";
  } else {
    JsonOut content;
    content.beginArray()
        .beginObject()
        .key("type")
        .str("reasoning")
        .key("text")
        .str("Reading the request.")
        .endObject()
        .beginObject()
        .key("type")
        .str("text")
        .key("text")
        .str("Stand-in reply to: " + text)
        .endObject()
        .beginObject()
        .key("type")
        .str("tool")
        .key("name")
        .str("read")
        .key("text")
        .str("")
        .endObject()
        .endArray();
    reply.contentJson = content.text();
    reply.outcome = "completed";
    reply.completed = nowMs();
  }
  s->messages.push_back(reply);
  s->updated = now;
  return ok(messageJson(reply));
}

ApiAnswer Store::interrupt(const std::string& id) {
  std::lock_guard lock(mu_);
  Session* s = find(id);
  if (!s) return fail(404, "session not found: " + id);
  int64_t now = nowMs();
  bool stopped = false;
  for (Message& m : s->messages) {
    if (m.type == "assistant" && m.completed == 0) {
      m.completed = now;
      m.outcome = "interrupted";
      stopped = true;
    }
  }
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

ApiAnswer Store::catalog() {
  std::lock_guard lock(mu_);
  if (catalogReads_ < options_.emptyCatalogReads) {
    ++catalogReads_;
    return ok("[]");
  }
  ++catalogReads_;
  return ok(catalogJson_);
}

}  // namespace nuvra::standin
