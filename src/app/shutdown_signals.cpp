#include "app/shutdown_signals.h"

#include <csignal>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

namespace qpm::app {

struct ShutdownSignals::Watch {
  boost::asio::io_context io;
  boost::asio::signal_set signals{io, SIGTERM, SIGINT, SIGQUIT};
  std::function<void()> on_first, on_again;
  int received = 0;
  std::thread thread;

  void Wait() {
    signals.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;  // cancelled: the watch ends, and with it the thread
      const auto& call = ++received == 1 ? on_first : on_again;
      if (call) call();
      Wait();
    });
  }
};

ShutdownSignals::ShutdownSignals(std::function<void()> on_first, std::function<void()> on_again)
    : watch_(std::make_unique<Watch>()) {
  watch_->on_first = std::move(on_first);
  watch_->on_again = std::move(on_again);
  watch_->Wait();
  watch_->thread = std::thread([w = watch_.get()] { w->io.run(); });
}

ShutdownSignals::~ShutdownSignals() {
  // The signal set belongs to its thread: the cancel runs there.
  boost::asio::post(watch_->io, [w = watch_.get()] { w->signals.cancel(); });
  watch_->thread.join();
}

}  // namespace qpm::app
