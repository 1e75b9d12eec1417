// The reading of a watch stream on its own, with canned lines as etcd's
// gateway writes them: what is delivered, in which order, what ends a
// stream, and where the next stream resumes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "etcd/internal/WatchStream.h"
#include "etcd/internal/WireEncoding.h"

namespace ZUV {
namespace Settings {
namespace EtcdWire {
namespace {

using Step = WatchStream::Step;

// The gateway carries keys and values as base64 in its JSON: "app/a" becomes "YXBwL2E=". A failed
// encoding is reported by the expectation, but the test runs on.
std::string B64(const std::string& bytes) {
  std::string text;
  EXPECT_TRUE(EncodeBase64(bytes, text));
  return text;
}

// A stream line: one put (or delete) of `key` at `revision`.
std::string EventLine(const std::string& key, const std::string& value,
                      std::int64_t revision, bool remove = false) {
  // Revisions are quoted because protobuf's JSON form writes 64-bit integers as strings.
  std::string event = R"({"kv":{"key":")" + B64(key) + R"(","mod_revision":")" +
                      std::to_string(revision) + "\"";
  // A deleted key has no value, so the member is left out entirely; the value argument is then
  // ignored.
  if (!remove) {
    event += R"(,"value":")" + B64(value) + "\"";
  }
  event += "}";
  // Only a delete names its type: PUT is the enum's zero value, which protobuf's JSON form omits.
  // The reader must therefore take a missing type as a put.
  if (remove) {
    event += R"(,"type":"DELETE")";
  }
  event += "}";
  // For a put of "app/a" = "1" at 11 the whole line is
  // {"result":{"header":{"revision":"11"},"events":[{"kv":{"key":"YXBwL2E=","mod_revision":"11","value":"MQ=="}}]}}.
  return R"({"result":{"header":{"revision":")" + std::to_string(revision) +
         R"("},"events":[)" + event + "]}}";
}

// The answer that confirms a new watch; its header revision is the store's revision at that
// moment.
std::string CreatedLine(std::int64_t revision) {
  return R"({"result":{"header":{"revision":")" + std::to_string(revision) +
         R"("},"created":true}})";
}

// Records what the reader hands on, as short text: "+key=value@rev",
// "-key@rev", "resync@rev", "established".
class RecordingSink : public WatchSink {
 public:
  // Goes into the same list as the events, so the tests can check its place among them.
  void Established() override { seen.push_back("established"); }
  void Deliver(const EtcdEvent& event) override {
    const std::string at = "@" + std::to_string(event.revision);
    switch (event.type) {
      case EtcdEvent::Type::Put:
        seen.push_back("+" + event.key + "=" + event.value + at);
        break;
      case EtcdEvent::Type::Delete:
        seen.push_back("-" + event.key + at);
        break;
      case EtcdEvent::Type::Resync:
        seen.push_back("resync" + at);
        break;
    }
  }
  std::vector<std::string> seen;
};

// Feeds whole lines, each with its line feed; the step of the last one.
Step FeedLines(WatchStream& stream, const std::vector<std::string>& lines,
               WatchSink& sink) {
  // Stays the result when the list of lines is empty.
  Step step = Step::Continue;
  for (const std::string& line : lines) {
    const std::string text = line + "\n";
    step = stream.Feed(text.data(), text.size(), sink);
    // Lines after the one that ended the stream are not fed, so a row's step belongs to the first
    // line that did not give Continue.
    if (step != Step::Continue) {
      break;
    }
  }
  return step;
}

// Holds strings, not pointers, because most lines are built at run time by EventLine.
struct LineCase {
  const char* name;
  std::vector<std::string> lines;  // after the created line at revision 10
  Step step;                       // of the last line fed
  std::vector<std::string> seen;   // after "established"
};

class WatchStreamLineTest : public ::testing::TestWithParam<LineCase> {};

// Each row starts from a watch established at revision 10, so its events count as new from 11 on.
TEST_P(WatchStreamLineTest, DeliversWhatTheLinesSayAndEndsWhereTheyFail) {
  const LineCase& param = GetParam();
  // The first argument is cut from the front of delivered keys: "app/a" arrives as "a", while the
  // tests that pass "" see "app/a". The 0 stands for no start revision.
  WatchStream stream("app/", "app/", 0);
  RecordingSink sink;
  stream.Begin();
  ASSERT_EQ(FeedLines(stream, {CreatedLine(10)}, sink), Step::Continue);
  EXPECT_TRUE(stream.Established());
  // With no start revision, the created line's 10 sets the resume point to 10 + 1.
  EXPECT_EQ(stream.NextRevision(), 11);
  EXPECT_EQ(FeedLines(stream, param.lines, sink), param.step);
  std::vector<std::string> expected = {"established"};
  expected.insert(expected.end(), param.seen.begin(), param.seen.end());
  EXPECT_EQ(sink.seen, expected);
}

// In the replay row, 11 is delivered and moves the next revision to 12, so the second 11 and the 9
// are dropped without an error. A flag of the wrong type fails the stream instead of counting as
// false. Error code 16 is set apart from 14 because it calls for a new token. The compacted row is
// also canceled, but its compact_revision wins: Restart, not Failed.
INSTANTIATE_TEST_SUITE_P(
    Lines, WatchStreamLineTest,
    ::testing::Values(
        LineCase{
            "PutAndDelete",
            {EventLine("app/a", "1", 11), EventLine("app/a", "", 12, true)},
            Step::Continue,
            {"+a=1@11", "-a@12"}},
        LineCase{"ReplayedRevisionsAreDroppedNotDeliveredTwice",
                 {EventLine("app/a", "1", 11), EventLine("app/a", "1", 11),
                  EventLine("app/b", "2", 9)},
                 Step::Continue,
                 {"+a=1@11"}},
        LineCase{"BlankLinesAndCarriageReturnsAreSkipped",
                 {"", " \r", EventLine("app/a", "x", 11) + "\r"},
                 Step::Continue,
                 {"+a=x@11"}},
        LineCase{"ProgressMessageWithoutEvents",
                 {R"({"result":{"header":{"revision":"20"}}})"},
                 Step::Continue,
                 {}},
        LineCase{"NotJson", {"<html>"}, Step::Failed, {}},
        LineCase{"NotAnObject", {"[1,2]"}, Step::Failed, {}},
        LineCase{"ErrorAnswer",
                 {R"({"error":{"grpc_code":14,"message":"unavailable"}})"},
                 Step::Failed,
                 {}},
        LineCase{"TokenRefused",
                 {R"({"error":{"grpc_code":16,"message":"x"}})"},
                 Step::TokenRefused,
                 {}},
        LineCase{
            "Canceled", {R"({"result":{"canceled":true}})"}, Step::Failed, {}},
        LineCase{"MalformedFlag",
                 {R"({"result":{"canceled":"yes"}})"},
                 Step::Failed,
                 {}},
        LineCase{"KeyOutsideTheKeyPrefix",
                 {EventLine("other/a", "1", 11)},
                 Step::Failed,
                 {}},
        LineCase{"MalformedValue",
                 {R"({"result":{"events":[{"kv":{"key":")" + B64("app/a") +
                  R"(","mod_revision":"11","value":"@@"}}]}})"},
                 Step::Failed,
                 {}},
        LineCase{"EventWithoutRevision",
                 {R"({"result":{"events":[{"kv":{"key":")" + B64("app/a") +
                  R"("}}]}})"},
                 Step::Failed,
                 {}},
        LineCase{"Compacted",
                 {R"({"result":{"compact_revision":"30","canceled":true}})"},
                 Step::Restart,
                 {}}),
    [](const ::testing::TestParamInfo<LineCase>& caseInfo) {
      return std::string(caseInfo.param.name);
    });

TEST(WatchStreamTest, LinesSplitAcrossArbitraryPiecesAreJoined) {
  const std::string text = CreatedLine(10) + "\n" +
                           EventLine("app/a", "one", 11) + "\n" +
                           EventLine("app/b", "two", 12) + "\n";
  // Size 1 breaks the text at every byte; the larger sizes also let a piece hold the end of one
  // line and the start of the next.
  for (std::size_t piece = 1; piece <= 7; ++piece) {
    // A fresh stream and sink for each size, so that no buffered rest or resume point carries
    // over.
    WatchStream stream("app/", "app/", 0);
    RecordingSink sink;
    stream.Begin();
    for (std::size_t at = 0; at < text.size(); at += piece) {
      // The last piece may be shorter than the others.
      const std::size_t size = std::min(piece, text.size() - at);
      ASSERT_EQ(stream.Feed(text.data() + at, size, sink), Step::Continue);
    }
    EXPECT_EQ(sink.seen, (std::vector<std::string>{"established", "+a=one@11",
                                                   "+b=two@12"}))
        << "pieces of " << piece;
  }
}

TEST(WatchStreamTest, NextStreamResumesAfterTheLastDeliveredRevision) {
  WatchStream stream("", "app/", 5);
  RecordingSink sink;
  EXPECT_NE(stream.CreateRequest().find(R"("start_revision":5)"),
            std::string::npos);
  stream.Begin();
  // The created line says 20, yet 6 and 8 are delivered: with a start revision given, older
  // changes are a replay that was asked for. The broken line then ends the stream.
  ASSERT_EQ(FeedLines(stream,
                      {CreatedLine(20), EventLine("app/a", "1", 6),
                       EventLine("app/a", "2", 8), "<broken"},
                      sink),
            Step::Failed);
  // One past the last delivered revision, 8, and not derived from the header's 20.
  EXPECT_EQ(stream.NextRevision(), 9);
  EXPECT_NE(stream.CreateRequest().find(R"("start_revision":9)"),
            std::string::npos);
  // The next member replays from 9 on, and sometimes from earlier.
  stream.Begin();
  // Begin resets the established state but must keep the resume point, or the 8 replayed below
  // would be delivered twice.
  EXPECT_FALSE(stream.Established());
  ASSERT_EQ(FeedLines(stream,
                      {CreatedLine(21), EventLine("app/a", "2", 8),
                       EventLine("app/a", "3", 9)},
                      sink),
            Step::Continue);
  // The replayed 8 is missing here and 9 follows the second "established".
  EXPECT_EQ(sink.seen,
            (std::vector<std::string>{"established", "+app/a=1@6", "+app/a=2@8",
                                      "established", "+app/a=3@9"}));
}

TEST(WatchStreamTest, CompactionGivesOneResyncOnceTheNewWatchStands) {
  WatchStream stream("", "app/", 3);
  RecordingSink sink;
  stream.Begin();
  ASSERT_EQ(
      FeedLines(stream,
                {R"({"result":{"compact_revision":"7","canceled":true}})"},
                sink),
      Step::Restart);
  // The resync is held back, since no new watch stands yet to catch changes made while the
  // receiver reloads.
  EXPECT_TRUE(sink.seen.empty());
  // Watched again from the current revision, without a start revision.
  EXPECT_EQ(stream.CreateRequest().find("start_revision"), std::string::npos);
  stream.Begin();
  ASSERT_EQ(
      FeedLines(stream, {CreatedLine(40), EventLine("app/k", "v", 41)}, sink),
      Step::Continue);
  // The resync carries the new watch's revision, 40, not the compacted 7, and comes before
  // "established"; changes go on from 41.
  EXPECT_EQ(sink.seen, (std::vector<std::string>{"resync@40", "established",
                                                 "+app/k=v@41"}));
}

TEST(WatchStreamTest, ErrorAnswerWithoutALineFeedIsReadAtTheEnd) {
  WatchStream stream("", "app/", 0);
  RecordingSink sink;
  stream.Begin();
  const std::string text = R"({"error":{"grpc_code":16,"message":"x"}})";
  // Without a line feed the text is only buffered, so Feed cannot yet report the refusal.
  ASSERT_EQ(stream.Feed(text.data(), text.size(), sink), Step::Continue);
  EXPECT_EQ(stream.Finish(sink), Step::TokenRefused);
  // The first Finish used up the buffered text, so a second call finds nothing and does not report
  // the error again.
  EXPECT_EQ(stream.Finish(sink), Step::Continue);
}

TEST(WatchStreamTest, EmptyPrefixWatchesFromTheFirstPossibleKey) {
  WatchStream stream("", "", 0);
  // "AA==" is the single byte 0: from there to the end of the key space.
  EXPECT_NE(stream.CreateRequest().find(R"("key":"AA==","range_end":"AA==")"),
            std::string::npos);
  // The check request asks for a count only, so its answer does not carry the keys and values
  // themselves.
  EXPECT_NE(stream.CheckRequest().find(R"("count_only":true)"),
            std::string::npos);
}

}  // namespace
}  // namespace EtcdWire
}  // namespace Settings
}  // namespace ZUV
