// A tiny compact JSON writer for the stand-in's answers. Values are appended
// in order; commas are placed by the writer. Not thread-safe; one per answer.
#ifndef NUVRA_TOOLS_OPENCODE_STANDIN_JSON_OUT_H_
#define NUVRA_TOOLS_OPENCODE_STANDIN_JSON_OUT_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::standin {

class JsonOut {
 public:
  JsonOut& beginObject() { return open('{'); }
  JsonOut& endObject() { return close('}'); }
  JsonOut& beginArray() { return open('['); }
  JsonOut& endArray() { return close(']'); }

  JsonOut& key(std::string_view k) {
    separate();
    quote(k);
    out_ += ':';
    afterKey_ = true;
    return *this;
  }
  JsonOut& str(std::string_view v) {
    separate();
    quote(v);
    return *this;
  }
  JsonOut& num(int64_t v) {
    separate();
    out_ += std::to_string(v);
    return *this;
  }
  JsonOut& boolean(bool v) {
    separate();
    out_ += v ? "true" : "false";
    return *this;
  }
  JsonOut& null() {
    separate();
    out_ += "null";
    return *this;
  }
  // Already written JSON (a value kept from a request or the state file).
  JsonOut& raw(std::string_view json) {
    separate();
    out_ += json;
    return *this;
  }

  const std::string& text() const { return out_; }

 private:
  JsonOut& open(char c) {
    separate();
    out_ += c;
    hasItem_.push_back(false);
    return *this;
  }
  JsonOut& close(char c) {
    out_ += c;
    hasItem_.pop_back();
    return *this;
  }
  void separate() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (!hasItem_.empty()) {
      if (hasItem_.back()) out_ += ',';
      hasItem_.back() = true;
    }
  }
  void quote(std::string_view s) {
    out_ += '"';
    for (unsigned char c : s) {
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out_ += buf;
          } else {
            out_ += static_cast<char>(c);
          }
      }
    }
    out_ += '"';
  }

  std::string out_;
  std::vector<bool> hasItem_;
  bool afterKey_ = false;
};

}  // namespace nuvra::standin

#endif  // NUVRA_TOOLS_OPENCODE_STANDIN_JSON_OUT_H_
