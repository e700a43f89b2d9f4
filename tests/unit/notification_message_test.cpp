/*
 * Checks the building blocks of an outgoing notification: signing and encoding, sealing of
 * secrets, text templates, JSON bodies, the wait between retries, and the recognition and matching
 * of IP addresses. In the body test one alert record is rendered to text through a template, and
 * that text then becomes a field of the webhook body. Most expected values are literals, so a
 * changed byte or key order shows up directly.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/address_ranges.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "service/notifications/message.h"
#include "service/notifications/notifier.h"

namespace qpm {
namespace {

using std::chrono::milliseconds;

TEST(Signatures, MatchTheStandardVectors) {
  // RFC 4231, test case 2.
  EXPECT_EQ(base::HexLower(base::HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Lengths 0 to 5 cover each remainder modulo three: one leftover byte gives two padding signs,
  // two give one, and none gives no padding.
  struct Case {
    const char* bytes;
    const char* base64;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base::EncodeBase64(c.bytes), c.base64) << c.bytes;
    EXPECT_EQ(base::DecodeBase64(c.base64).bytes, c.bytes) << c.base64;
  }
}

TEST(SecretBox, OpensOnlyWhatItSealedUnaltered) {
  auto box = base::SecretBox::FromPassphrase("key one");
  auto other = base::SecretBox::FromPassphrase("key two");
  ASSERT_TRUE(box.ok() && other.ok());
  // An empty passphrase is refused when the box is made, before anything can be sealed with it.
  EXPECT_FALSE(base::SecretBox::FromPassphrase("").ok());

  auto sealed = box->Seal("robot-token-123");
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->find("robot-token"), std::string::npos);
  // Starting rfind at position 0 tests for a prefix, as it can match nowhere but at the start.
  EXPECT_EQ(sealed->rfind("v1:", 0), 0u);
  EXPECT_NE(*box->Seal("robot-token-123"), *sealed);  // a fresh nonce each time
  EXPECT_EQ(*box->Open(*sealed), "robot-token-123");

  std::string altered = *sealed;
  // Index 10 lies past the three characters of the prefix, so the sealed data itself is changed.
  // Choosing between A and B makes sure that the new character differs from the old one.
  altered[10] = altered[10] == 'A' ? 'B' : 'A';
  for (const std::string& wrong : {altered, std::string("v1:AAAA"), std::string("plain text")}) {
    // Altered, too short and unprefixed texts all give the same message, so callers cannot tell
    // these cases apart by it.
    EXPECT_EQ(box->Open(wrong).status().message(), "sealed secret does not open") << wrong;
  }
  EXPECT_FALSE(other->Open(*sealed).ok());
}

TEST(Templates, FillKnownNamesAndLeaveTheRest) {
  model::NotifiedAlert o;
  o.alert_id = 42;
  o.alert_name = "cpu";
  o.host = "10.0.0.1";
  o.starts_at = "2024-05-01 08:30:00";
  // A known name with an empty value is replaced by nothing, so endsAt vanishes, while an unknown
  // name or an unclosed pair of braces stays as written. The word for stateText comes from the
  // state argument, not from the alert.
  struct Case {
    const char* text;
    const char* state;
    const char* out;
  } cases[] = {
      {"{{stateText}} {{alertName}}@{{host}}", "firing", "告警 cpu@10.0.0.1"},
      {"{{stateText}} #{{alertId}}", "resolved", "恢复 #42"},
      {"{{unknown}} and {{endsAt}}.", "firing", "{{unknown}} and ."},
      {"open {{alertName", "firing", "open {{alertName"},
      {"{{alertName}}{{alertName}}", "firing", "cpucpu"},
  };
  for (const auto& c : cases) EXPECT_EQ(service::RenderTemplate(c.text, o, c.state), c.out) << c.text;
  // The key joins the alert's id and the state, so the firing and the resolved message of one
  // alert have different keys.
  EXPECT_EQ(service::IdempotencyKey(o, "resolved"), "42-resolved");
  // A stored time carries no zone. The conversion adds the offset and leaves the clock digits as
  // they are: 08:30:00 stays 08:30:00.
  EXPECT_EQ(service::StoredTimeAsRfc3339(o.starts_at), "2024-05-01T08:30:00+08:00");
  EXPECT_EQ(service::StoredTimeAsRfc3339(""), "");
  // The offset is the zone's at that time, not a fixed one.
  EXPECT_EQ(service::StoredTimeAsRfc3339("1988-07-04 15:13:20"), "1988-07-04T15:13:20+09:00");
}

TEST(Bodies, AreWrittenKeyByKeyAsReceiversReadThem) {
  const model::NotifiedAlert o = {.alert_id = 1,
                                  .alert_name = "cpu",
                                  .group_id = "g-notify",
                                  .host = "127.0.0.2",
                                  .severity = "严重",
                                  .summary = "s",
                                  .description = "d",
                                  .metric = "cpu",
                                  .starts_at = "2024-05-01 08:30:00",
                                  .ends_at = "",
                                  .user_name = "alice",
                                  .department_name = "ops"};
  // The rendered text keeps the stored form of the start time, while the body's own startsAt field
  // is converted to RFC 3339. An empty end time is still written, as an empty string.
  const std::string text = service::RenderTemplate(service::ShortTextTemplate("firing"), o, "firing");
  // The README's example of a webhook's body.
  EXPECT_EQ(model::ToJson(service::WebhookMessageOf(o, "firing", text)).dump(),
            R"({"idempotencyKey":"1-firing","state":"firing","alertId":1,"alertName":"cpu","groupId":"g-notify",)"
            R"("severity":"严重","host":"127.0.0.2","metric":"cpu","summary":"s","description":"d",)"
            R"("startsAt":"2024-05-01T08:30:00+08:00","endsAt":"","userName":"alice","departmentName":"ops",)"
            R"("text":"【告警】cpu\n级别：严重\n主机：127.0.0.2\n摘要：s\n详情：d\n开始时间：2024-05-01 08:30:00"})");
  // Alertmanager's alert: its labels, its annotations, then its times.
  const model::AlertmanagerAlert alert = {
      .labels = {"cpu", "严重", "127.0.0.2", "g-notify", "cpu", "alice", "ops"},
      .annotations = {"s", "d", "t"},
      .starts_at = "2024-05-01T08:30:00+08:00",
      .ends_at = "2099-12-31T23:59:59+08:00"};
  // The labels and annotations above are filled by position, so their values must follow the order
  // of the fields in the structs.
  EXPECT_EQ(model::ToJson(alert).dump(),
            R"({"labels":{"alertname":"cpu","severity":"严重","instance":"127.0.0.2","group":"g-notify",)"
            R"("metric":"cpu","userName":"alice","departmentName":"ops"},)"
            R"("annotations":{"summary":"s","description":"d","text":"t"},)"
            R"("startsAt":"2024-05-01T08:30:00+08:00","endsAt":"2099-12-31T23:59:59+08:00"})");
}

TEST(RetryDelay, DoublesFromTheFirstUpToTheLongestEachWaitShortenedByAtMostAFifth) {
  const milliseconds first(2000), most(300000);
  // Attempt n has a step of 2000 * 2^(n-1) ms: attempt 8 gives 2000 * 128 = 256000, and attempt 9
  // would give 512000 but is held at 300000. Attempt 1000 shows that the doubling stops at the
  // limit instead of overflowing.
  struct Case {
    int64_t attempts;
    int64_t step;  // ms: the wait lies in [step - step / 5, step]
  } cases[] = {{1, 2000}, {2, 4000}, {3, 8000}, {8, 256000}, {9, 300000}, {1000, 300000}};
  for (const auto& c : cases) {
    std::set<int64_t> waits;
    for (int draw = 0; draw < 200; ++draw) {
      const int64_t wait = service::RetryDelay(c.attempts, first, most).count();
      // For a step of 2000 the shortest wait allowed is 2000 - 400 = 1600 ms.
      EXPECT_GE(wait, c.step - c.step / 5) << "attempts " << c.attempts;
      EXPECT_LE(wait, c.step) << "attempts " << c.attempts;
      waits.insert(wait);
    }
    // Jittered: 200 draws over hundreds of milliseconds or more all alike only by a broken draw.
    EXPECT_GT(waits.size(), 1u) << "attempts " << c.attempts;
  }
}

}  // namespace
}  // namespace qpm

namespace qpm::base {
namespace {

TEST(AddressRanges, TellAddressTextsOfEitherFamilyFromIpv4Alone) {
  using namespace std::string_literals;
  struct Case {
    // A std::string keeps the zero byte inside two of the texts. A plain C string would end there,
    // and the rest would look like a valid address.
    std::string text;
    bool ip;
    bool ipv4;
  } cases[] = {
      {"10.0.0.1", true, true},          {"::1", true, false},           {"::ffff:10.0.0.1", true, false},
      {"fe80::1", true, false},          {"999.0.0.1", false, false},    {"10.0.0", false, false},
      {"10.0.0.1 ", false, false},       {"[::1]", false, false},        {"10.0.0.1:80", false, false},
      {"10.0.0.1\0x"s, false, false},    {"::1\0x"s, false, false},      {"", false, false},
  };
  for (const auto& c : cases) {
    // The whole text must be an address: a trailing space, brackets or a port make it fail. An
    // IPv4 address mapped into IPv6 counts as an IP address but not as IPv4.
    EXPECT_EQ(IsIpAddress(c.text), c.ip) << c.text;
    EXPECT_EQ(IsIpv4Address(c.text), c.ipv4) << c.text;
  }
}

TEST(AddressRanges, MatchPrefixesOfTheirFamily) {
  auto ranges = AddressRanges::Parse("127.0.0.0/8, ::1/128 169.254.0.0/16,fe80::/10 10.1.2.3");
  ASSERT_TRUE(ranges.ok()) << ranges.status().message();
  struct Case {
    const char* address;
    bool contained;
  } cases[] = {{"127.0.0.1", true},       {"127.255.1.2", true},  {"128.0.0.1", false},
               {"::1", true},             {"::2", false},         {"::ffff:127.0.0.1", true},
               {"169.254.169.254", true}, {"fe80::1", true},      {"fec0::1", false},
               {"10.1.2.3", true},        {"10.1.2.4", false},    {"localhost", false}};
  for (const auto& c : cases) EXPECT_EQ(ranges->Contains(c.address), c.contained) << c.address;
  // An empty list parses successfully, and even the loopback address is not in it.
  EXPECT_FALSE(AddressRanges::Parse("").value().Contains("127.0.0.1"));
  // The message quotes the entry that failed, so it can be found in a long list. An IPv4 address
  // has 32 bits, which makes 33 too long.
  EXPECT_EQ(AddressRanges::Parse("10.0.0.0/33").status().message(),
            "address range \"10.0.0.0/33\": the prefix length must be 0 to 32");
  EXPECT_EQ(AddressRanges::Parse("intranet").status().message(), "address range \"intranet\": not an address");
}

}  // namespace
}  // namespace qpm::base
