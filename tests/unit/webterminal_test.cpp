// The web terminal's decoding: base64 that keeps what came before a fault, and the login record.
#include <gtest/gtest.h>

#include "service/terminal/origin_policy.h"
#include "service/terminal/ssh_client.h"
#include "base/base64.h"

namespace qpm {
namespace {

// Offsets in the errors count from zero, and bytes come out by whole groups of four characters. In
// "not base64!" the space at 3 spoils the first group, so nothing is decoded although three good
// characters precede it. "aGVsbG8" yields "hel" from its first group, and the error names byte 4,
// where the short second group starts. Line breaks between groups are skipped.
TEST(DecodeBase64, DecodesWholeGroupsAndNamesTheFirstBadByte) {
  struct Case {
    const char* text;
    std::string bytes;  // decoded, up to the fault
    const char* error;  // nullptr: success
  } cases[] = {
      {"", "", nullptr},
      {"aGVsbG8=", "hello", nullptr},
      {"aGVsbG8h", "hello!", nullptr},
      {"aGVs\r\nbG8=", "hello", nullptr},
      {"aGk=", "hi", nullptr},
      {"aA==", "h", nullptr},
      {"aGVsbG8", "hel", "illegal base64 data at input byte 4"},
      {"aGVs!G8=", "hel", "illegal base64 data at input byte 4"},
      {"not base64!", "", "illegal base64 data at input byte 3"},
      {"aGk=aGk=", "hi", "illegal base64 data at input byte 4"},
      {"a===", "", "illegal base64 data at input byte 1"},
      {"aG=k", "", "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    base::Base64Decoded d = base::DecodeBase64(c.text);
    // Compared for failing rows too, because the bytes decoded before the fault are part of the
    // result.
    EXPECT_EQ(d.bytes, c.bytes) << c.text;
    if (c.error) {
      EXPECT_EQ(d.err, InvalidInputError(c.error)) << c.text;
    } else {
      EXPECT_TRUE(d.err.ok()) << c.text << ": " << d.err.message();
    }
  }
}

// Keys match in any letter case, and a JSON null reads as an empty record, so it fails for its
// missing fields and not for its type. A port given as a string is a type error that names the
// field.
TEST(DecodeLoginMessage, ReadsTheRecordAndRefusesAMissingAddressOrPassword) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: success
  } cases[] = {
      {R"({"username":"u","password":"p","ipaddress":"10.0.0.1","port":2222})", nullptr},
      {R"({"USERNAME":"u","Password":"p","IpAddress":"10.0.0.1","Port":2222})", nullptr},
      {R"({"username":"u","ipaddress":"10.0.0.1","port":22})", "IP地址或密码不能为空"},
      {R"({"username":"u","password":"p","port":22})", "IP地址或密码不能为空"},
      {"null", "IP地址或密码不能为空"},
      {R"({"username":"u","password":"p","ipaddress":"10.0.0.1","port":"22"})",
       "field \"port\": expected an integer, got a string"},
  };
  for (const auto& c : cases) {
    std::string json = c.json;
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    // Encodes the record by hand, three bytes to four characters. For "hi" the 24 bits are
    // 0x686900, giving the indices 26, 6 and 36, hence "aGk", and "=" stands for the absent third
    // byte.
    for (size_t i = 0; i < json.size(); i += 3) {
      // The cast keeps a byte of 0x80 or above from turning negative where char is signed, which
      // would set bits outside its own eight.
      uint32_t n = static_cast<unsigned char>(json[i]) << 16;
      if (i + 1 < json.size()) n |= static_cast<unsigned char>(json[i + 1]) << 8;
      if (i + 2 < json.size()) n |= static_cast<unsigned char>(json[i + 2]);
      encoded += alphabet[(n >> 18) & 63];
      encoded += alphabet[(n >> 12) & 63];
      encoded += i + 1 < json.size() ? alphabet[(n >> 6) & 63] : '=';
      encoded += i + 2 < json.size() ? alphabet[n & 63] : '=';
    }
    Result<terminal::SshLogin> login = terminal::DecodeLoginMessage(encoded);
    if (c.error) {
      ASSERT_FALSE(login.ok()) << c.json;
      EXPECT_EQ(login.status().message(), c.error) << c.json;
      // A failed result holds no login, so the field checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(login.ok()) << c.json << ": " << login.status().message();
    // These values are fixed for all passing rows, so a new one has to use the same user,
    // password, address and port.
    EXPECT_EQ(login->username, "u");
    EXPECT_EQ(login->password, "p");
    EXPECT_EQ(login->ip_address, "10.0.0.1");
    EXPECT_EQ(login->port, 2222);
  }
  // Passed in without encoding, to show that the decoder's error comes through with its text
  // unchanged.
  EXPECT_EQ(terminal::DecodeLoginMessage("%%%").status().message(), "illegal base64 data at input byte 0");
}

TEST(OriginPolicy, AnOriginMustNameALiteralAddressOrAnOwnNameOrBeListed) {
  struct Case {
    const char* allowed;  // terminal.allowed_origins
    const char* origin;   // "" when the request has none
    const char* host;
    bool pass;
  } cases[] = {
      {"", "", "anything", true},
      {"", "http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"", "http://[::1]:8080", "[::1]:8080", true},
      {"", "http://LOCALHOST:8080", "localhost:8080", true},
      {"", "http://monitor-01:8080", "Monitor-01:8080", true},
      {"", "http://127.0.0.1:8081", "127.0.0.1:8080", false},
      {"", "http://evil.example:8080", "evil.example:8080", false},  // DNS rebinding
      {"", "http://evil.example", "evil.example", false},
      {"", "null", "127.0.0.1:8080", false},
      {"", "http://0x7f.1:8080", "0x7f.1:8080", false},  // no literal in a browser's form
      {"https://ops.example.com, http://10.0.0.5:8080", "https://OPS.example.com", "10.0.0.5:8080", true},
      {"https://ops.example.com:443/", "https://ops.example.com", "ops.example.com", true},
      {"https://ops.example.com", "http://ops.example.com", "ops.example.com", false},
      {"https://ops.example.com", "https://ops.example.com:8443", "ops.example.com:8443", false},
      {"https://ops.example.com", "http://127.0.0.1:8080", "127.0.0.1:8080", false},  // the list replaces the rule
      {"https://ops.example.com", "", "127.0.0.1:8080", true},
  };
  for (const auto& c : cases) {
    Result<std::vector<std::string>> allowed = terminal::ParseAllowedOrigins(c.allowed);
    ASSERT_TRUE(allowed.ok()) << c.allowed;
    // The own names are lower case here, while a row sends "Monitor-01", so the match must ignore
    // case.
    const terminal::OriginPolicy policy{*allowed, {"localhost", "monitor-01"}};
    EXPECT_EQ(terminal::OriginAllowed(policy, c.origin, c.host), c.pass) << c.allowed << " | " << c.origin << " | " << c.host;
  }
  // Refused in turn for having no scheme, no host, a path, and user information. A lone trailing
  // slash is accepted, as a row above shows.
  for (const char* bad : {"ops.example.com", "https://", "https://ops.example.com/path", "https://user@ops.example.com"}) {
    EXPECT_EQ(terminal::ParseAllowedOrigins(bad).status(), InvalidInputError(std::string("not an origin: ") + bad));
  }
}

}  // namespace
}  // namespace qpm
