// Streams an answer given later from a test handler: a head, pieces one after another (each once
// the client took the one before) and the end, the way a relay does.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "http/context.h"

namespace qpm::testing_support {

struct LaterStream {
  int status = 200;
  size_t pieces = 0;
  std::function<std::string(size_t)> piece;  // the i-th piece
  std::function<void(Status)> done;           // the first failure, or Ok once all went out
};

// The headers set on `c` so far go out with the head.
inline void StreamLater(http::Context& c, LaterStream stream) {
  http::Response head;
  head.status = stream.status;
  head.headers = c.Resp().headers;
  c.AnswerLater([head = std::move(head), stream = std::move(stream)](std::shared_ptr<http::LaterAnswer> answer) {
    struct Writer : std::enable_shared_from_this<Writer> {
      std::shared_ptr<http::LaterAnswer> answer;
      LaterStream stream;
      size_t next = 0;
      void Step(Status written) {
        if (!written.ok() || next == stream.pieces) {
          if (written.ok()) answer->End(); else answer->Cut();
          if (stream.done) stream.done(written);
          return;
        }
        answer->Write(stream.piece(next++), [self = shared_from_this()](Status s) { self->Step(std::move(s)); });
      }
    };
    auto writer = std::make_shared<Writer>();
    writer->answer = answer;
    writer->stream = stream;
    answer->Begin(head, [writer](Status s) { writer->Step(std::move(s)); });
  });
}

}  // namespace qpm::testing_support
