// A fake of the Nuvra central for tests of the connection loop and of the
// whole program: the five connector endpoints over HTTPS on 127.0.0.1,
// with a pairing that the test confirms, a queue of jobs, and switches that
// make an endpoint answer a status of the test's choosing, hold every
// answer, or make every answer misbehave the way a broken central or its
// network does. Every call is recorded, with the time it arrived, before it
// is answered. Idle kept-alive connections are closed after a while, as real
// servers do.
#ifndef NUVRA_TESTS_SUPPORT_FAKE_CENTRAL_H_
#define NUVRA_TESTS_SUPPORT_FAKE_CENTRAL_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "central/client.h"
#include "support/fake_https.h"

namespace nuvra::testing {

// Credentials in the central's formats.
inline constexpr std::string_view kMachineID =
    "0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kMachineSecret =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456";
inline constexpr std::string_view kPairingCode = "AB12-CD34";

class FakeCentral {
 public:
  using Clock = std::chrono::steady_clock;

  struct Call {
    std::string
        endpoint;  // "/start", "/poll", "/heartbeat", "/jobs", "/result"
    std::string body;
    std::optional<std::string> authorization;
    Clock::time_point at;
  };

  struct Options {
    // How long a kept-alive connection may stay idle before the central
    // closes it.
    std::chrono::seconds keepAlive{1};
    // Answers without Nagle's delay (FakeServer), for tests whose rounds
    // come faster than one per 40 ms.
    bool noDelay = false;
  };

  // Ways for every answer to go wrong, whatever the endpoint.
  enum class Misbehaviour {
    none,
    // 200 whose body stops half-way: the connection is closed there.
    cut,
    // 200 whose body comes one byte a second.
    trickle,
    // 200 whose JSON document is longer than the connector's reply cap.
    oversize,
    // 307 to the address given to misbehave().
    redirect,
    // No answer at all: the request is read and held until the
    // misbehaviour changes (then it is answered normally) or the fake ends.
    hang,
  };

  FakeCentral() : FakeCentral(Options{}) {}
  explicit FakeCentral(Options options);
  // Lets go of held and trickling answers first.
  ~FakeCentral();
  FakeCentral(const FakeCentral&) = delete;
  FakeCentral& operator=(const FakeCentral&) = delete;

  std::string origin() const { return server_.origin(); }
  const std::string& caFile() const { return server_.caFile(); }
  // A client for this central, with the given overall limit.
  cloudOptions options(std::chrono::milliseconds timeout =
                           std::chrono::milliseconds(12000)) const;

  // What "/poll" answers: "paired" false until this is set.
  void setPaired(bool paired);
  // Answers every call to `endpoint` with this status and an empty object
  // instead of its normal answer; 0 restores the normal answer.
  void failWith(std::string_view endpoint, int status);
  // The same for every endpoint.
  void failAll(int status);
  // Holds every answer until stall(false) or the end of the fake.
  void stall(bool on = true);
  // Hands out this job object (JSON text) at the next "/jobs".
  void queueJob(std::string job);
  // Makes every answer misbehave from now on; Misbehaviour::none restores
  // the normal answers. `location` is the redirect's target.
  void misbehave(Misbehaviour m, std::string location = "");

  // The TCP connections that requests came on so far.
  std::size_t connections() const { return server_.connectionCount(); }

  std::vector<Call> calls() const;
  std::vector<Call> callsTo(std::string_view endpoint) const;
  // Waits until pred holds for the calls so far; false when the time passed.
  bool waitUntil(const std::function<bool(const std::vector<Call>&)>& pred,
                 std::chrono::milliseconds within) const;
  // Waits until at least n requests arrived, stalled ones included.
  bool waitForArrivals(std::size_t n, std::chrono::milliseconds within) const {
    return server_.waitForRequests(n, within);
  }
  // Waits until at least n calls to endpoint were answered or are being
  // answered.
  bool waitForCalls(std::string_view endpoint, std::size_t n,
                    std::chrono::milliseconds within) const;

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  // Answers in the misbehaving way; false when the answer is the normal one.
  bool misbehaveOn(std::unique_lock<std::mutex>& lock, httplib::Response& res);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closing_ = false;
  Misbehaviour misbehaviour_ = Misbehaviour::none;
  std::string location_;
  std::vector<Call> calls_;
  bool paired_ = false;
  std::optional<int> failAll_;
  std::map<std::string, int, std::less<>> fail_;
  std::deque<std::string> jobs_;
  // Last, so that it stops (joining its workers, which use the members
  // above) before anything else goes.
  FakeServer server_;
};

}  // namespace nuvra::testing

#endif  // NUVRA_TESTS_SUPPORT_FAKE_CENTRAL_H_
