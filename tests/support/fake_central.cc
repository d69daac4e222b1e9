#include "support/fake_central.h"

#include <algorithm>

namespace nuvra::testing {
namespace {

constexpr std::string_view kPrefix = "/mobile-api/accounts/connectors";

}  // namespace

FakeCentral::FakeCentral() {
  server_.setHandler([this](const httplib::Request& req,
                            httplib::Response& res) { handle(req, res); });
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

}  // namespace nuvra::testing
