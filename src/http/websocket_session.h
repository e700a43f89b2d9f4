// The WebSocket side of an upgraded connection. Internal to src/http (it brings in Beast).
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "http/context.h"
#include "http/server_impl.h"
#include "http/websocket.h"

namespace qpm::http {

class WebSocketSession : public WebSocket, public LiveConnection, public std::enable_shared_from_this<WebSocketSession> {
 public:
  // Holds the server's state: an application may keep the session after the server has stopped.
  WebSocketSession(boost::beast::tcp_stream stream, std::shared_ptr<Server::Impl> server, WebSocketOptions options,
                   std::string remote_ip, SourceLimit::Place place = {});
  ~WebSocketSession() override;

  // Runs the handshake answering `request`; `on_open` gets the session once it succeeded.
  void Accept(boost::beast::http::request<boost::beast::http::string_body> request, WebSocketOpenHandler on_open);

  void Start(MessageHandler on_message, ClosedHandler on_closed, OversizedHandler on_oversized) override;
  void Send(std::string payload, bool binary) override;
  size_t QueuedBytes() const override;
  Status Flush(std::chrono::milliseconds deadline) override;
  void Close() override;
  bool IsOpen() const override;
  const std::string& RemoteIp() const override { return remote_ip_; }
  void CloseForStop() override { Close(); }
  void CloseNow() override;

 private:
  struct Outgoing {
    std::string payload;
    bool binary;
  };

  void Read();
  void OnRead(boost::beast::error_code ec, std::size_t);
  void Write();  // on the executor, with writing_ set
  void OnWrite(boost::beast::error_code ec, std::size_t);
  void CloseHandshake();  // on the executor
  void Finish();          // on the executor: the end, whatever caused it

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  std::shared_ptr<Server::Impl> server_;
  bool counted_ = true;  // still counted among the server's connections
  SourceLimit::Place place_;  // among its address's connections, until it is counted no more
  const WebSocketOptions options_;
  const std::string remote_ip_;
  boost::beast::flat_buffer buffer_;
  boost::asio::steady_timer write_timer_;
  MessageHandler on_message_;
  ClosedHandler on_closed_;
  OversizedHandler on_oversized_;
  uint64_t dropping_ = 0;  // executor only: bytes of an oversized message read so far
  bool finished_ = false;  // executor only
  uint64_t write_round_ = 0;      // executor only: which write the timer watches
  bool write_in_flight_ = false;  // executor only

  mutable std::mutex mu_;
  std::condition_variable written_;
  std::deque<Outgoing> queue_;
  size_t queued_bytes_ = 0;
  uint64_t queued_count_ = 0;   // messages ever queued
  uint64_t written_count_ = 0;  // messages ever written
  bool open_ = false;
  bool writing_ = false;
  bool closing_ = false;
};

}  // namespace qpm::http
