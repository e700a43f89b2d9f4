/*
 * Hashes and signs bytes through OpenSSL and seals texts with AES-256-GCM. A passphrase is hashed
 * once into the key a SecretBox keeps; Seal then fills one buffer with nonce, cipher text and tag
 * and encodes it, and Open cuts the same layout apart. Both directions share the layout constants,
 * so changing one of them makes texts sealed earlier unreadable.
 */
#include "base/crypto.h"

#include <memory>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "base/base64.h"

namespace qpm::base {
namespace {

constexpr std::string_view kSealedPrefix = "v1:";
constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Every failure in Open ends here, so a caller cannot tell a wrong prefix from a failed tag check.
Status DoesNotOpen() { return InvalidInputError("sealed secret does not open"); }

}  // namespace

std::string Sha256(std::string_view bytes) {
  std::string out(32, '\0');
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), Bytes(out), &len, EVP_sha256(), nullptr);
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view message) {
  std::string out(32, '\0');
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), Bytes(message), message.size(), Bytes(out), &len);
  return out;
}

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

Result<SecretBox> SecretBox::FromPassphrase(std::string_view passphrase) {
  if (passphrase.empty()) return InvalidInputError("no key");
  // SHA-256 yields exactly the 32 bytes AES-256 takes as its key, whatever the passphrase's
  // length.
  return SecretBox(Sha256(passphrase));
}

Result<std::string> SecretBox::Seal(std::string_view plain) const {
  // Sized up front for all three parts: a 5-byte text gives 12 + 5 + 16 = 33 bytes, with the
  // cipher text at offset 12 and the tag at 17.
  std::string sealed(kNonceBytes + plain.size() + kTagBytes, '\0');
  // GCM must not see a nonce twice under one key, so each call draws a new one; sealing the same
  // text twice therefore gives different results.
  if (RAND_bytes(Bytes(sealed), kNonceBytes) != 1) return InternalError("no random bytes for a nonce");
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  unsigned char* out = Bytes(sealed) + kNonceBytes;
  // No nonce length is set because 12 bytes is OpenSSL's default for GCM. The tag exists only
  // after the final step, so it is fetched last.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key_), Bytes(sealed)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &len, Bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, out + plain.size()) != 1) {
    return InternalError("sealing a secret failed");
  }
  return std::string(kSealedPrefix) + EncodeBase64(sealed);
}

Result<std::string> SecretBox::Open(std::string_view sealed) const {
  if (sealed.substr(0, kSealedPrefix.size()) != kSealedPrefix) return DoesNotOpen();
  Base64Decoded raw = DecodeBase64(sealed.substr(kSealedPrefix.size()));
  // The length check keeps the subtraction below from wrapping round; exactly 28 bytes is a sealed
  // empty text.
  if (!raw.err.ok() || raw.bytes.size() < static_cast<size_t>(kNonceBytes + kTagBytes)) return DoesNotOpen();
  const std::string& bytes = raw.bytes;
  const size_t text_size = bytes.size() - kNonceBytes - kTagBytes;
  std::string plain(text_size, '\0');
  std::string tag = bytes.substr(kNonceBytes + text_size);
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The tag has to be set before the final step, which compares it. Until that succeeds the
  // decrypted bytes are unverified, so they are not returned on failure.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key_), Bytes(bytes)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), Bytes(plain), &len, Bytes(bytes) + kNonceBytes, static_cast<int>(text_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, Bytes(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), Bytes(plain) + len, &len) != 1) {
    return DoesNotOpen();
  }
  return plain;
}

}  // namespace qpm::base
