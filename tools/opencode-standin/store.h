// In-memory sessions, messages and model catalogue of the OpenCode stand-in,
// and the answers of the API calls that read or change them.
//
// Every answer is an HTTP status and a JSON body: on success an object whose
// member "data" holds the payload (lists with a "cursor" beside it, the
// catalogue with a "location"), on failure OpenCode's error body
// {"_tag": kind, "message": text}. Records carry the members OpenCode's own
// records carry, also those the connector does not read. Thread-safe: one lock guards everything, so the server's worker
// threads may call any member at once.
#ifndef NUVRA_TOOLS_OPENCODE_STANDIN_STORE_H_
#define NUVRA_TOOLS_OPENCODE_STANDIN_STORE_H_

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::standin {

struct StoreOptions {
  // Prompts leave the assistant's reply running (not completed) until an
  // interrupt ends it.
  bool pendingReplies = false;
  // The first this many catalogue reads answer an empty list, as OpenCode
  // does while it is still loading its providers.
  int emptyCatalogReads = 0;
};

struct ApiAnswer {
  int status = 200;
  std::string body;
};

class Store {
 public:
  explicit Store(StoreOptions options);

  // Replaces the sessions (and, when the text names them, the models) with
  // those of a state file's text. On failure nothing changes and the answer
  // says what is wrong.
  std::expected<void, std::string> load(std::string_view stateJson);

  // Sessions, most recently updated first. `archived` false leaves out
  // archived sessions, true keeps only them, none keeps all.
  ApiAnswer listSessions(std::optional<int64_t> limit,
                         std::optional<bool> archived);
  ApiAnswer getSession(const std::string& id);
  // The session's messages, oldest first; with a limit, the newest ones.
  ApiAnswer listMessages(const std::string& id, std::optional<int64_t> limit);
  // `directory` stands for the session's folder when the body names none.
  // Lenient as OpenCode: any model is taken and named as given.
  ApiAnswer createSession(std::string_view body, const std::string& directory);
  ApiAnswer prompt(const std::string& id, std::string_view body);
  ApiAnswer interrupt(const std::string& id);
  // `directory` is the folder the call named, given back as its location.
  ApiAnswer catalog(const std::string& directory);

 private:
  struct Message {
    std::string id, type, text, outcome, agent, finish;
    std::string modelJson;  // empty: no model
    std::string contentJson = "[]";
    int64_t created = 0, completed = 0;
  };
  struct Session {
    std::string id, title, agent, parentID, directory;
    std::string metadataJson = "{}";
    std::string permissionsJson = "[]";
    std::string modelJson;  // empty: no model
    int64_t created = 0, updated = 0, archived = 0;
    std::vector<Message> messages;
  };

  Session* find(const std::string& id);
  std::string newID(std::string_view prefix);
  static std::string sessionJson(const Session& s);
  static std::string messageJson(const Message& m);

  std::mutex mu_;
  StoreOptions options_;
  std::vector<Session> sessions_;  // in creation order
  std::string catalogJson_;        // a JSON array
  int catalogReads_ = 0;
  std::mt19937_64 random_;
};

// OpenCode's error body: {"_tag": tag, "message": message}.
std::string errorBody(std::string_view tag, std::string_view message);

// The built-in model catalogue: paid and free models, some with variants.
std::string_view builtinCatalog();

}  // namespace nuvra::standin

#endif  // NUVRA_TOOLS_OPENCODE_STANDIN_STORE_H_
