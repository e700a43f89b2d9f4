// The registration wrapper: serves a handler and keeps the instance registered.
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "http/envelope.h"
#include "integration/http_client.h"
#include "integration/wait.h"
#include "app/web_service.h"

namespace qpm::app {
namespace {
using http::Context;
using testing_support::Request;

// Stands in for the service registry by keeping each call in memory. The service calls it from the
// thread that runs it while the test reads the lists, so both sides take `mu`.
class RecordingRegistry : public nacos::Registry {
 public:
  Status Register(const nacos::Service& s, const nacos::RegisterOptions&) override {
    std::lock_guard<std::mutex> lock(mu);
    // Recorded before the outcome is chosen, so a refused registration is in the list too.
    registered.push_back(s);
    return fail_register ? UnavailableError("registry down") : Status::Ok();
  }
  Status Deregister(const nacos::Service& s) override {
    // Runs before `mu` is taken: a hook that blocks here leaves the lists readable.
    if (on_deregister) on_deregister();
    std::lock_guard<std::mutex> lock(mu);
    deregistered.push_back(s);
    return Status::Ok();
  }

  std::mutex mu;
  bool fail_register = false;
  std::function<void()> on_deregister;
  std::vector<nacos::Service> registered, deregistered;
};

TEST(WebService, RegistersRepeatedlyAndDeregistersOnStop) {
  auto reg = std::make_shared<RecordingRegistry>();
  WebServiceOptions o;
  o.name = "quor-plugin-monitor";
  o.registry = reg;
  o.handler = [](Context& c) { http::Success(c, nullptr, "up"); };
  // Port 0 lets the system pick a free port; the real one comes from BoundAddress() once the
  // service listens.
  o.address = "127.0.0.1:0";
  o.register_interval = std::chrono::milliseconds(100);
  WebService service(o);
  // Starts as an error, so the check for ok after the join passes only if Run() returned and
  // assigned it.
  Status result = InternalError("not returned");
  std::thread runner([&] { result = service.Run(); });
  // Registered at start and again every 100 ms.
  auto registrations = [&reg] {
    std::lock_guard<std::mutex> lock(reg->mu);
    return reg->registered.size();
  };
  // With one at the start and a 100 ms interval, the third is due after about 200 ms; 5 s leaves
  // room for a slow machine.
  testing_support::WaitFor([&] { return registrations() >= 3; }, std::chrono::seconds(5));
  EXPECT_EQ(Request(service.BoundAddress(), "GET", "/anything").status, 200);
  service.Stop();
  runner.join();
  EXPECT_TRUE(result.ok());

  std::lock_guard<std::mutex> lock(reg->mu);
  EXPECT_GE(reg->registered.size(), 3u);
  ASSERT_EQ(reg->deregistered.size(), 1u);
  const nacos::Service& s = reg->registered.front();
  EXPECT_EQ(s.name, "quor-plugin-monitor");
  EXPECT_EQ(s.version, "latest");
  ASSERT_EQ(s.nodes.size(), 1u);
  EXPECT_TRUE(std::regex_match(s.nodes[0].address, std::regex(R"(127\.0\.0\.1:\d+)"))) << s.nodes[0].address;
  // What is registered must carry the port actually bound, since nobody could connect to port 0.
  EXPECT_NE(s.nodes[0].address, "127.0.0.1:0");
  EXPECT_EQ(reg->deregistered[0].nodes[0].address, s.nodes[0].address);
}

TEST(WebService, FirstRegistrationOrListenFailureIsReturned) {
  auto reg = std::make_shared<RecordingRegistry>();
  reg->fail_register = true;
  WebServiceOptions o;
  o.registry = reg;
  o.handler = [](Context&) {};
  o.address = "127.0.0.1:0";
  // Run() is on the test's own thread and nothing calls Stop(), so it has to give up by itself
  // after the first refusal.
  EXPECT_EQ(WebService(o).Run(), UnavailableError("registry down"));

  // The registry still refuses, so getting the address error instead shows that the address is
  // checked before registering.
  o.address = "127.0.0.1";  // no port
  Status err = WebService(o).Run();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.code(), StatusCode::kInvalidInput);
  EXPECT_NE(err.message().find("missing port"), std::string::npos);
}

TEST(WebService, ASecondSignalDuringASlowStopGoesToItsHandler) {
  auto reg = std::make_shared<RecordingRegistry>();
  std::promise<void> forced;
  // Shared because both the hook and the test wait on it, and std::function needs a hook that can
  // be copied.
  std::shared_future<void> forced_seen = forced.get_future().share();
  std::promise<void> deregistering;
  // The stop hangs in the deregistration until the second signal has been handled.
  reg->on_deregister = [&deregistering, forced_seen] {
    deregistering.set_value();
    forced_seen.wait_for(std::chrono::seconds(10));
  };
  WebServiceOptions o;
  o.registry = reg;
  o.handler = [](Context&) {};
  o.address = "127.0.0.1:0";
  o.on_second_signal = [&forced] { forced.set_value(); };
  WebService service(o);
  std::thread runner([&] { (void)service.Run(); });
  // Registered: the signal handling is in place.
  auto registered = [&reg] {
    std::lock_guard<std::mutex> lock(reg->mu);
    return !reg->registered.empty();
  };
  testing_support::WaitFor(registered, std::chrono::seconds(5));
  ASSERT_TRUE(registered());
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  // Waits until the stop is under way. Two SIGTERMs sent back to back could merge into one, as a
  // pending standard signal is not queued.
  ASSERT_EQ(deregistering.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(forced_seen.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  runner.join();
}

}  // namespace
}  // namespace qpm::app
