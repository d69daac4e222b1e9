// OpenCode's session list: an answer envelope whose payload decodes as a
// list of workSession, and the summaries the phone app receives.
//
// Properties: every text of the sessions and summaries is valid UTF-8; a
// title is cut to at most 280 bytes as a prefix that splits no character
// and loses at most one character's worth below the limit; a summary is
// writable only for a session this computer's connector made for the agent
// it still has, "plan" or "build" (a build one only while building is
// allowed); the written summaries parse and decode back to the same
// summaries.
#include <string>
#include <vector>

#include "check.h"
#include "opencode/project.h"
#include "work/views.h"

namespace nuvra::fuzz {
namespace {

void checkSession(const workSession& s) {
  for (const std::string* t :
       {&s.ID, &s.Title, &s.Agent, &s.Parent, &s.Metadata.Connector,
        &s.Metadata.Mode, &s.Location.Directory}) {
    checkUtf8(*t);
  }
  for (const sessionRule& r : s.Permissions) {
    checkUtf8(r.Action);
    checkUtf8(r.Resource);
    checkUtf8(r.Effect);
  }
}

Status decodeSummary(const json::Value& v, sessionSummary& out) {
  static const json::Fields<sessionSummary> kFields{
      {"id", &sessionSummary::ID},
      {"title", &sessionSummary::Title},
      {"agent", &sessionSummary::Agent},
      {"writable", &sessionSummary::Writable},
  };
  return kFields.decode(v, out);
}

Status decodeSummaries(const json::Value& v, std::vector<sessionSummary>& out) {
  return json::decodeList<sessionSummary>(v, out, decodeSummary);
}

void checkSummary(const project& p, const workSession& s,
                  std::string_view device, const sessionSummary& sum) {
  FUZZ_CHECK(sum.ID == s.ID && sum.Agent == s.Agent);
  checkUtf8(sum.Title);
  FUZZ_CHECK(sum.Title.size() <= kTitleLimit);
  FUZZ_CHECK(s.Title.starts_with(sum.Title));
  FUZZ_CHECK(sum.Title.size() == s.Title.size() ||
             sum.Title.size() + 4 > kTitleLimit);
  if (sum.Writable) {
    FUZZ_CHECK(s.Metadata.Connector == device);
    FUZZ_CHECK(s.Metadata.Mode == s.Agent);
    FUZZ_CHECK(s.Agent == "plan" || (s.Agent == "build" && p.build));
    if (s.Agent == "plan") {
      // Only the one deny-all rule keeps a plan session from writing.
      FUZZ_CHECK(s.Permissions.size() == 1);
      const sessionRule& r = s.Permissions[0];
      FUZZ_CHECK(r.Action == "*" && r.Resource == "*" && r.Effect == "deny");
    }
  }
}

void run(std::string_view input) {
  if (input.size() > kAnswerCap) return;
  std::vector<workSession> sessions;
  if (!decodeEnvelope(std::string(input), into(sessions, decodeWorkSessions))) {
    return;
  }
  for (const workSession& s : sessions) checkSession(s);

  for (bool build : {false, true}) {
    project p;
    p.build = build;
    std::vector<sessionSummary> summaries;
    for (const workSession& s : sessions) {
      // The session's own maker as this computer, and a stranger.
      for (std::string_view device :
           {std::string_view(s.Metadata.Connector),
            std::string_view("0123456789abcdef0123456789abcdef")}) {
        sessionSummary sum = summary(p, s, device);
        checkSummary(p, s, device, sum);
        summaries.push_back(std::move(sum));
      }
    }
    json::Writer w;
    writeSummaries(w, summaries);
    checkWritten(w.text());
    std::vector<sessionSummary> back;
    FUZZ_CHECK(json::decodeText<std::vector<sessionSummary>>(w.text(), back,
                                                             decodeSummaries));
    FUZZ_CHECK(back.size() == summaries.size());
    for (size_t i = 0; i < back.size(); ++i) {
      FUZZ_CHECK(back[i].ID == summaries[i].ID &&
                 back[i].Title == summaries[i].Title &&
                 back[i].Agent == summaries[i].Agent &&
                 back[i].Writable == summaries[i].Writable);
    }
  }
}

}  // namespace
}  // namespace nuvra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nuvra::fuzz::run(nuvra::fuzz::text(data, size));
  return 0;
}
