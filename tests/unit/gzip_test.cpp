/*
 * Checks gzip output by unpacking it again with zlib, and checks which Accept-Encoding headers
 * allow gzip.
 */
#include "base/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace qpm::base {
namespace {

std::string Gunzip(const std::string& packed) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  // inflate is called just once, so the whole text must fit in this 1 MiB. The largest input below
  // has 651,200 bytes; raise the size if that input grows.
  std::string out(1 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return out;
}

TEST(Gzip, RoundTripsEmptyAndLargeTexts) {
  std::string large;
  for (int i = 0; i < 20000; ++i) large += "{\"targets\":[\"127.0.0." + std::to_string(i % 250) + ":9100\"]},";
  for (const std::string& text : {std::string(), std::string("x"), large}) {
    const std::string packed = Gzip(text);
    ASSERT_GE(packed.size(), 18u);  // the member's header and trailer
    EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
    EXPECT_EQ(Gunzip(packed), text);
  }
  EXPECT_LT(Gzip(large).size(), large.size() / 5);
}

TEST(AcceptsGzip, ReadsTheCodingsAndTheirWeights) {
  // Names match regardless of case, but x-gzip is not taken for gzip. A lone gzip entry weighted 0
  // or 0.000 is a refusal, while 0.001 is enough to accept.
  struct Case {
    const char* header;
    bool gzip;
  } cases[] = {
      {"", false},
      {"gzip", true},
      {"GZip", true},
      {"deflate, gzip;q=1.0, *;q=0.5", true},
      {"identity", false},
      {"br, deflate", false},
      {"*", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=0.001", true},
      {"gzip;q=0, *", true},
      {"x-gzip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.header), c.gzip) << c.header;
}

}  // namespace
}  // namespace qpm::base
