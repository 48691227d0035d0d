// The reading of answer heads (http_headers.h) and the check of an answer
// to a body request (answer_check.h), on values no test server sends: the
// downloader's own cases (test_server.h) take every answer a server gives
// through the check.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "download/answer_check.h"
#include "download/http_headers.h"

namespace cvtest {
namespace {

TEST(HttpHeaders, ContentRange) {
  struct Case {
    const char* text;
    std::optional<cv::ByteRange> range;
  };
  const Case cases[] = {
      {"bytes 0-99/100", cv::ByteRange{0, 99, 100u}},
      {" Bytes 5-5/*", cv::ByteRange{5, 5, std::nullopt}},
      {"bytes=10-19/20", cv::ByteRange{10, 19, 20u}},
      {"bytes 0-18446744073709551615/18446744073709551615",
       cv::ByteRange{0, UINT64_MAX, UINT64_MAX}},
      {"bytes 5-3/10", std::nullopt},    // the last byte before the first
      {"items 0-1/2", std::nullopt},     // another unit
      {"bytes0-1/2", std::nullopt},      // no separator after the unit
      {"bytes -1/2", std::nullopt},
      {"bytes 0-x/2", std::nullopt},
      {"bytes 0-18446744073709551616/2", std::nullopt},  // past 64 bits
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = cv::ParseContentRange(c.text);
    ASSERT_EQ(got.has_value(), c.range.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->first, c.range->first) << c.text;
    EXPECT_EQ(got->last, c.range->last) << c.text;
    EXPECT_EQ(got->total, c.range->total) << c.text;
  }
}

TEST(HttpHeaders, ContentEncoding) {
  EXPECT_TRUE(cv::IsIdentityEncoding(""));
  EXPECT_TRUE(cv::IsIdentityEncoding("identity"));
  EXPECT_TRUE(cv::IsIdentityEncoding(" IDENTITY , identity,,"));
  EXPECT_FALSE(cv::IsIdentityEncoding("gzip"));
  EXPECT_FALSE(cv::IsIdentityEncoding("identity, gzip"));
  EXPECT_FALSE(cv::IsIdentityEncoding("identityx"));
}

TEST(HttpHeaders, Dates) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"sun, 06 nov 1994 08:49:37 gmt", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
      {"Wed, 01 Jan 2070 00:00:00 GMT", 3155760000},
      {"Sunday, 01-Jan-68 00:00:00 GMT", 3092601600},  // two digits of a year: 1970 to 2069
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"", std::nullopt},
      {"120", std::nullopt},
      {"Sun, 06 Nov 1994", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nox 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov Dec 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT 1995", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cv::ParseHttpDate(c.text), c.seconds) << c.text;
}

// --- the check of an answer -------------------------------------------------

using Action = cv::AnswerPlan::Action;

struct AnswerCase {
  const char* name;
  cv::AnswerHead head;
  cv::BodyAsk ask;
  Action action;
  std::optional<std::uint64_t> limit = std::nullopt;  // for a Write
};

TEST(AnswerCheck, AnswersNoTestServerGives) {
  constexpr std::uint64_t kMax = UINT64_MAX;
  const AnswerCase cases[] = {
      {"PartWithoutContentRange", {206, std::nullopt, 100u, true}, {0, 100u, true, false}, Action::Refuse},
      {"UnreadableContentRange", {206, "bytes 9-1/100", 100u, true}, {9, std::nullopt}, Action::Refuse},
      {"RangeEndingAtTheLargestPosition", {206, "bytes 0-18446744073709551615/*", std::nullopt, true},
       {0, std::nullopt}, Action::Refuse},
      {"LengthPastSixtyFourBits", {206, "bytes 10-19/*", kMax, true}, {10, std::nullopt}, Action::Refuse},
      // A part that names no total is bounded by its range and its length.
      {"PartWithoutTotal", {206, "bytes 10-19/*", 5u, true}, {10, 100u, true, false}, Action::Write, 15u},
      // Without a size to match, a 416 is a status like another.
      {"RangeNotSatisfiableOfNoSize", {416, std::nullopt, std::nullopt, true}, {10, std::nullopt}, Action::Status},
      // A whole answer shorter than the partial file it would continue.
      {"WholeAnswerShorterThanThePartialFile", {200, std::nullopt, 5u, true}, {10, std::nullopt}, Action::Refuse},
  };
  for (const AnswerCase& c : cases) {
    const cv::AnswerPlan plan = cv::CheckBodyAnswer(c.head, c.ask);
    EXPECT_EQ(plan.action, c.action) << c.name;
    if (c.action == Action::Write) EXPECT_EQ(plan.limit, c.limit) << c.name;
  }
}

}  // namespace
}  // namespace cvtest
