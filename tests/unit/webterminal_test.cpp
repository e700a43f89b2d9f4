// The web terminal's decoding: base64 that keeps what came before a fault, and the login record.
#include <gtest/gtest.h>

#include "service/terminal/ssh_client.h"
#include "base/base64.h"

namespace qpm {
namespace {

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
    EXPECT_EQ(d.bytes, c.bytes) << c.text;
    if (c.error) {
      EXPECT_EQ(d.err, InvalidInputError(c.error)) << c.text;
    } else {
      EXPECT_TRUE(d.err.ok()) << c.text << ": " << d.err.message();
    }
  }
}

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
    for (size_t i = 0; i < json.size(); i += 3) {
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
      continue;
    }
    ASSERT_TRUE(login.ok()) << c.json << ": " << login.status().message();
    EXPECT_EQ(login->Username, "u");
    EXPECT_EQ(login->Password, "p");
    EXPECT_EQ(login->IpAddress, "10.0.0.1");
    EXPECT_EQ(login->Port, 2222);
  }
  EXPECT_EQ(terminal::DecodeLoginMessage("%%%").status().message(), "illegal base64 data at input byte 0");
}

}  // namespace
}  // namespace qpm
