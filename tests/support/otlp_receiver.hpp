// A small OTLP/HTTP receiver on the loopback for tests: it takes POST
// /v1/traces with a JSON body and keeps every span it finds, and answers
// POST /redirect/v1/traces with a redirect to /v1/traces (which a client
// must not follow).
#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

namespace drovane::test {

struct ReceivedSpan {
  std::string traceId;
  std::string spanId;
  std::string parentSpanId;  // empty: none
  std::string traceState;
  std::string name;
  std::map<std::string, std::string> attributes;  // string and integer values, as text
  bool error = false;
};

class OtlpReceiver {
 public:
  OtlpReceiver() {
    server_.Post("/v1/traces", [this](const httplib::Request& req, httplib::Response& res) {
      take(req.body);
      res.set_content("{}", "application/json");
    });
    server_.Post("/redirect/v1/traces", [](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", "/v1/traces");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~OtlpReceiver() {
    server_.stop();
    thread_.join();
  }
  OtlpReceiver(const OtlpReceiver&) = delete;
  OtlpReceiver& operator=(const OtlpReceiver&) = delete;

  int Port() const { return port_; }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<ReceivedSpan> Spans() const {
    std::lock_guard lock(mu_);
    return spans_;
  }
  int Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Bodies that were not an OTLP/JSON document.
  int Malformed() const {
    std::lock_guard lock(mu_);
    return malformed_;
  }

  // Waits until n spans have come; the spans then.
  std::vector<ReceivedSpan> WaitForSpans(std::size_t n,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto s = Spans();
      if (s.size() >= n) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "only " << Spans().size() << " of " << n << " spans came";
    return Spans();
  }

 private:
  void take(const std::string& body) {
    rapidjson::Document d;
    d.Parse(body.c_str(), body.size());
    std::lock_guard lock(mu_);
    ++requests_;
    if (d.HasParseError() || !d.IsObject() || !d.HasMember("resourceSpans")) {
      ++malformed_;
      return;
    }
    for (const auto& rs : d["resourceSpans"].GetArray()) {
      for (const auto& ss : rs["scopeSpans"].GetArray()) {
        for (const auto& s : ss["spans"].GetArray()) {
          ReceivedSpan r;
          r.traceId = s["traceId"].GetString();
          r.spanId = s["spanId"].GetString();
          if (s.HasMember("parentSpanId")) r.parentSpanId = s["parentSpanId"].GetString();
          if (s.HasMember("traceState")) r.traceState = s["traceState"].GetString();
          r.name = s["name"].GetString();
          for (const auto& a : s["attributes"].GetArray()) {
            const auto& v = a["value"];
            r.attributes[a["key"].GetString()] =
                v.HasMember("stringValue") ? v["stringValue"].GetString() : v["intValue"].GetString();
          }
          r.error = s.HasMember("status") && s["status"]["code"].GetInt() == 2;
          spans_.push_back(std::move(r));
        }
      }
    }
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<ReceivedSpan> spans_;
  int requests_ = 0;
  int malformed_ = 0;
};

// The value of a counter without labels in a Prometheus text exposition; -1
// when it is not there.
inline long long CounterValue(const std::string& exposition, const std::string& name) {
  const std::string line = "\n" + name + " ";
  const auto at = exposition.find(line);
  if (at == std::string::npos) return -1;
  return std::stoll(exposition.substr(at + line.size()));
}

}  // namespace drovane::test
