// Standard base64 (RFC 4648 alphabet, with padding) decoding that keeps what it decoded before
// a fault, as the web terminal needs for its messages.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace qpm::base {

struct Base64Decoded {
  std::string bytes;  // every complete group decoded before the fault (all of it when ok)
  Status err;         // kInvalidInput "illegal base64 data at input byte N" (N counted from 0)
};

// Line ends are skipped. A group of four characters either decodes whole or is the fault.
Base64Decoded DecodeBase64(std::string_view text);

}  // namespace qpm::base

namespace qpm::base {

// Standard base64 with padding.
std::string EncodeBase64(std::string_view bytes);

}  // namespace qpm::base
