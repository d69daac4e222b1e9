#include "support/fake_central.h"

#include <algorithm>

namespace nuvra::testing {
namespace {

constexpr std::string_view kPrefix = "/mobile-api/accounts/connectors";

// A whole answer of 64 bytes, of which the cut answer sends the first 16,
// which end inside the document.
constexpr std::string_view kSlowBody =
    "{\"job\":null,\"note\":\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"}";

// A JSON document longer than the connector's reply cap (100 000 bytes).
std::string oversizeBody() {
  return "{\"job\":null,\"padding\":\"" + std::string(150000, 'x') + "\"}";
}

}  // namespace

FakeCentral::FakeCentral(Options options)
    : server_(FakeServer::Mode::https, options.keepAlive, options.noDelay) {
  server_.setHandler([this](const httplib::Request& req,
                            httplib::Response& res) { handle(req, res); });
}

FakeCentral::~FakeCentral() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
}

cloudOptions FakeCentral::options(std::chrono::milliseconds timeout) const {
  cloudOptions o;
  o.origin = origin();
  o.caFile = caFile();
  o.timeout = timeout;
  return o;
}

void FakeCentral::setPaired(bool paired) {
  std::lock_guard lock(mu_);
  paired_ = paired;
}

void FakeCentral::failWith(std::string_view endpoint, int status) {
  std::lock_guard lock(mu_);
  if (status == 0) {
    fail_.erase(std::string(endpoint));
  } else {
    fail_[std::string(endpoint)] = status;
  }
}

void FakeCentral::failAll(int status) {
  std::lock_guard lock(mu_);
  failAll_ = status == 0 ? std::nullopt : std::optional<int>(status);
}

void FakeCentral::stall(bool on) { server_.stall(on); }

void FakeCentral::misbehave(Misbehaviour m, std::string location) {
  {
    std::lock_guard lock(mu_);
    misbehaviour_ = m;
    location_ = std::move(location);
  }
  cv_.notify_all();
}

void FakeCentral::queueJob(std::string job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
}

std::vector<FakeCentral::Call> FakeCentral::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<FakeCentral::Call> FakeCentral::callsTo(
    std::string_view endpoint) const {
  std::vector<Call> out;
  for (auto& c : calls()) {
    if (c.endpoint == endpoint) out.push_back(c);
  }
  return out;
}

bool FakeCentral::waitUntil(
    const std::function<bool(const std::vector<Call>&)>& pred,
    std::chrono::milliseconds within) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, within, [&] { return pred(calls_); });
}

bool FakeCentral::waitForCalls(std::string_view endpoint, std::size_t n,
                               std::chrono::milliseconds within) const {
  return waitUntil(
      [&](const std::vector<Call>& calls) {
        return static_cast<std::size_t>(std::count_if(
                   calls.begin(), calls.end(), [&](const Call& c) {
                     return c.endpoint == endpoint;
                   })) >= n;
      },
      within);
}

void FakeCentral::handle(const httplib::Request& req, httplib::Response& res) {
  std::string_view path = req.path;
  std::string endpoint(path.starts_with(kPrefix) ? path.substr(kPrefix.size())
                                                 : path);
  Call call{endpoint, req.body, std::nullopt, Clock::now()};
  if (req.has_header("Authorization")) {
    call.authorization = req.get_header_value("Authorization");
  }

  std::unique_lock lock(mu_);
  calls_.push_back(call);
  cv_.notify_all();
  if (misbehaveOn(lock, res)) return;

  int status = failAll_.value_or(0);
  if (auto it = fail_.find(endpoint); it != fail_.end()) status = it->second;
  if (status != 0) {
    res.status = status;
    res.set_content("{}", "application/json");
    return;
  }
  if (req.method != "POST" || !path.starts_with(kPrefix)) {
    res.status = 404;
    return;
  }
  std::string body = "{}";
  if (endpoint == "/start") {
    body = "{\"id\":\"" + std::string(kMachineID) + "\",\"secret\":\"" +
           std::string(kMachineSecret) + "\",\"code\":\"" +
           std::string(kPairingCode) + "\",\"expiresIn\":600}";
  } else if (endpoint == "/poll") {
    body = paired_ ? "{\"paired\":true}" : "{\"paired\":false}";
  } else if (endpoint == "/jobs") {
    if (!jobs_.empty()) {
      body = "{\"job\":" + jobs_.front() + "}";
      jobs_.pop_front();
    }
  }
  res.status = 200;
  res.set_content(body, "application/json");
}

bool FakeCentral::misbehaveOn(std::unique_lock<std::mutex>& lock,
                              httplib::Response& res) {
  if (misbehaviour_ == Misbehaviour::hang) {
    cv_.wait(lock,
             [&] { return closing_ || misbehaviour_ != Misbehaviour::hang; });
    if (closing_) {
      res.status = 503;
      return true;
    }
  }
  switch (misbehaviour_) {
    case Misbehaviour::none:
    case Misbehaviour::hang:
      return false;
    case Misbehaviour::cut:
      res.status = 200;
      // The headers promise the whole body; a quarter of it comes, then the
      // connection is closed.
      res.set_content_provider(
          kSlowBody.size(), "application/json",
          [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset == 0) sink.write(kSlowBody.data(), kSlowBody.size() / 4);
            return false;
          });
      return true;
    case Misbehaviour::trickle:
      res.status = 200;
      res.set_content_provider(
          kSlowBody.size(), "application/json",
          [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            // The pace of the fault, not a wait for an event; the end of the
            // fake cuts it short.
            std::unique_lock l(mu_);
            if (cv_.wait_for(l, std::chrono::seconds(1),
                             [&] { return closing_; })) {
              return false;
            }
            l.unlock();
            return sink.write(kSlowBody.data() + offset, 1);
          });
      return true;
    case Misbehaviour::oversize:
      res.status = 200;
      res.set_content(oversizeBody(), "application/json");
      return true;
    case Misbehaviour::redirect:
      res.status = 307;
      res.set_header("Location", location_);
      res.set_content("{}", "application/json");
      return true;
  }
  return false;
}

}  // namespace nuvra::testing
