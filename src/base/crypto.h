// Digests, message signatures and sealed secrets (OpenSSL's libcrypto behind this header).
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace qpm::base {

// The raw 32-byte SHA-256 digest.
std::string Sha256(std::string_view bytes);
// The raw 32-byte HMAC-SHA256 of `message` under `key`.
std::string HmacSha256(std::string_view key, std::string_view message);
// Lower-case hexadecimal of raw bytes.
std::string HexLower(std::string_view bytes);

// Seals secrets for storage with AES-256-GCM under a key derived from a passphrase (its
// SHA-256), so that a copy of the database alone does not give them away. A sealed text is
// "v1:" followed by the base64 of a 12-byte random nonce, the cipher text and the 16-byte tag.
class SecretBox {
 public:
  // An empty passphrase makes no box: "no key" (kInvalidInput).
  static Result<SecretBox> FromPassphrase(std::string_view passphrase);

  Result<std::string> Seal(std::string_view plain) const;
  // Fails with "sealed secret does not open" (kInvalidInput) when the text was altered, sealed
  // under another key, or is not a sealed text at all.
  Result<std::string> Open(std::string_view sealed) const;

 private:
  explicit SecretBox(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

}  // namespace qpm::base
