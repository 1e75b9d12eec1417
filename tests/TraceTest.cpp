// The demonstration program's traced operations: the exact trace line of
// each form, what each one leaves in the target, the order in which the
// pieces of a line reach the stream, and refused writes printed as 0.
#define ZUV_SETTINGS_DEMO_NO_MAIN
#include "test.cpp"

#include <functional>
#include <iostream>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestDoubles.h"
#include "settings/Settings.h"

namespace {

using ::testing::StartsWith;
using ZUV::Settings::SettingsMap;
using ZUV::Settings::WriteProxy;
using ZUV::Settings::Testing::Call;
using ZUV::Settings::Testing::Entries;
using ZUV::Settings::Testing::RecordingSettings;
using ZUV::Settings::Testing::StoredValue;

// A string buffer that keeps what it held at every flush.
class FlushRecordingBuffer : public std::stringbuf {
 public:
  // Grows by one entry per sync, oldest first, and nothing trims it, so back() is the state at the
  // latest flush.
  std::vector<std::string> flushes;

 protected:
  // Runs when the stream is flushed, as by std::flush or std::endl. str() is the whole text so far
  // and not just what came since the last flush, so flushing after "ab" and again after "cd"
  // records "ab" and then "abcd".
  int sync() override {
    flushes.push_back(str());
    return std::stringbuf::sync();
  }
};

// Sends std::cout into a buffer of its own for as long as it lives, and
// gives the original buffer back when destroyed, also when a failed
// assertion or an exception leaves the test early.
class CoutCapture {
 public:
  // rdbuf(&buffer_) installs the new buffer and returns the old one in a single step. Members are
  // initialised in declaration order, so buffer_ must stay declared above saved_: std::cout would
  // otherwise be pointed at a buffer not yet constructed.
  CoutCapture() : saved_(std::cout.rdbuf(&buffer_)) {}
  // The destructor's body runs before the members are destroyed, so std::cout has let go of
  // buffer_ by the time it dies. Nested captures unwind correctly because the inner one goes
  // first.
  ~CoutCapture() { std::cout.rdbuf(saved_); }
  CoutCapture(const CoutCapture&) = delete;
  CoutCapture& operator=(const CoutCapture&) = delete;

  // Includes text that has not been flushed yet, which lets a test look at a line while it is
  // still being built.
  std::string Text() const { return buffer_.str(); }
  // The reference points into this object, so a caller that needs the flushes after the capture
  // ends must copy them.
  const std::vector<std::string>& Flushes() const { return buffer_.flushes; }

 private:
  FlushRecordingBuffer buffer_;
  std::streambuf* saved_;
};

// One row of the table: the target starts with `entries`, `call` runs on it with std::cout
// captured, the output must equal `line` to the last blank and newline, and `key` is then looked
// up in the target.
struct TraceCase {
  const char* name;
  Entries entries;  // before the call
  bool refuse;      // the target refuses writes and removals
  std::function<void(ISettings&)> call;
  std::string line;
  std::string key;                   // the entry to look at afterwards
  // Compared with the stored text, which can differ from the printed one: 1.123 is printed as
  // '1.123' but stored as "1.123000".
  std::optional<std::string> after;  // its raw text, or absent
};

// Absent is not the same as empty. NullText and RefusedTextWrite both print after: '', yet the
// first leaves a stored empty string and the second leaves no entry.
const std::optional<std::string> kAbsent = std::nullopt;

// Printed doubles have six significant digits, so 123456.7 shows as 123457, while stored ones have
// six decimals. In the -1e24 row `refuse` is false, so the printed return of 0 does not come from
// the target. RemovalOfAbsentKey looks at "other", not at the key it removes, to show that a
// neighbouring entry survives.
const TraceCase kTraceCases[] = {
    // Writes.
    {"IntOnEmptyStore",
     {},
     false,
     [](ISettings& t) { SetVal(t, "id", 1); },
     " Set 'id' to '1':   before: '0'  return: '1'  after: '1'\n",
     "id",
     "1"},
    {"IntOverStoredNumber",
     {{"id", "101"}},
     false,
     [](ISettings& t) { SetVal(t, "id", -5); },
     " Set 'id' to '-5':   before: '101'  return: '1'  after: '-5'\n",
     "id",
     "-5"},
    {"DoublePrintsShortStoresSixDecimals",
     {},
     false,
     [](ISettings& t) { SetVal(t, "value", 1.123); },
     " Set 'value' to '1.123':   before: '0'  return: '1'  after: '1.123'\n",
     "value",
     "1.123000"},
    {"DoubleMillionPrintsExponentForm",
     {},
     false,
     [](ISettings& t) { SetVal(t, "value", 1e6); },
     " Set 'value' to '1e+06':   before: '0'  return: '1'  after: '1e+06'\n",
     "value",
     "1000000.000000"},
    {"SmallDouble",
     {},
     false,
     [](ISettings& t) { SetVal(t, "value", 2.5e-5); },
     " Set 'value' to '2.5e-05':   before: '0'  return: '1'  after: "
     "'2.5e-05'\n",
     "value",
     "0.000025"},
    {"WholeDoubleOverStoredOne",
     {{"value", "1.100000"}},
     false,
     [](ISettings& t) { SetVal(t, "value", 1.0); },
     " Set 'value' to '1':   before: '1.1'  return: '1'  after: '1'\n",
     "value",
     "1.000000"},
    {"DoubleTooLongForItsTextRefused",
     {{"value", "1.5"}},
     false,
     [](ISettings& t) { SetVal(t, "value", -1e24); },
     " Set 'value' to '-1e+24':   before: '1.5'  return: '0'  after: '1.5'\n",
     "value",
     "1.5"},
    {"NullText",
     {},
     false,
     [](ISettings& t) {
       // The cast is there because a bare nullptr has a type of its own, std::nullptr_t. A null
       // text is written as an empty one: the key exists afterwards.
       SetVal<const char*>(t, "name", static_cast<const char*>(nullptr));
     },
     " Set 'name' to '':   before: ''  return: '1'  after: ''\n",
     "name",
     ""},
    {"NullTextOverStoredText",
     {{"name", "map"}},
     false,
     [](ISettings& t) {
       // Writing null over 'map' replaces the value and does not remove the entry, hence "" and
       // not kAbsent as the expected result.
       SetVal<const char*>(t, "name", static_cast<const char*>(nullptr));
     },
     " Set 'name' to '':   before: 'map'  return: '1'  after: ''\n",
     "name",
     ""},
    {"StringLiteral",
     {},
     false,
     [](ISettings& t) { SetVal(t, "name", "map"); },
     " Set 'name' to 'map':   before: ''  return: '1'  after: 'map'\n",
     "name",
     "map"},
    {"StringWithBlanksAndApostrophes",
     {{"name", "old"}},
     false,
     [](ISettings& t) { SetVal(t, "the name", std::string(" it's ")); },
     " Set 'the name' to ' it's ':   before: ''  return: '1'  after: ' it's "
     "'\n",
     "the name",
     " it's "},
    // Removals.
    {"RemovalOfAbsentKey",
     {{"other", "x"}},
     false,
     [](ISettings& t) { UnsetVal(t, "deleted"); },
     " Unset 'deleted':   before: ''  return: '0'  after: ''\n",
     "other",
     "x"},
    {"RemovalOfPresentKey",
     {{"deleted", "true"}},
     false,
     [](ISettings& t) { UnsetVal(t, "deleted"); },
     " Unset 'deleted':   before: 'true'  return: '1'  after: ''\n",
     "deleted",
     kAbsent},
    // Reads.
    {"StringReadOfAbsentKey",
     {},
     false,
     [](ISettings& t) { GetVal<std::string>(t, "name"); },
     " Get 'name':   result: ''\n",
     "name",
     kAbsent},
    {"IntReadOfAbsentKey",
     {},
     false,
     [](ISettings& t) { GetVal<int>(t, "id"); },
     " Get 'id':   result: '0'\n",
     "id",
     kAbsent},
    {"DoubleReadOfAbsentKey",
     {},
     false,
     [](ISettings& t) { GetVal<double>(t, "value"); },
     " Get 'value':   result: '0'\n",
     "value",
     kAbsent},
    {"DoubleReadOfSixDecimalText",
     {{"value", "1.200000"}},
     false,
     [](ISettings& t) { GetVal<double>(t, "value"); },
     " Get 'value':   result: '1.2'\n",
     "value",
     "1.200000"},
    {"DoubleReadRoundsToSixDigits",
     {{"value", "123456.700000"}},
     false,
     [](ISettings& t) { GetVal<double>(t, "value"); },
     " Get 'value':   result: '123457'\n",
     "value",
     "123456.700000"},
    {"IntReadOfSixDecimalText",
     {{"value", "1.200000"}},
     false,
     [](ISettings& t) { GetVal<int>(t, "value"); },
     " Get 'value':   result: '1'\n",
     "value",
     "1.200000"},
    {"StringReadPrintsTextUnchanged",
     {{"name", " it's "}},
     false,
     [](ISettings& t) { GetVal<std::string>(t, "name"); },
     " Get 'name':   result: ' it's '\n",
     "name",
     " it's "},
    // A target that refuses writes and removals.
    {"RefusedIntWrite",
     {{"id", "1"}},
     true,
     [](ISettings& t) { SetVal(t, "id", 2); },
     " Set 'id' to '2':   before: '1'  return: '0'  after: '1'\n",
     "id",
     "1"},
    {"RefusedTextWrite",
     {},
     true,
     [](ISettings& t) { SetVal(t, "name", "map"); },
     " Set 'name' to 'map':   before: ''  return: '0'  after: ''\n",
     "name",
     kAbsent},
    {"RefusedRemoval",
     {{"deleted", "true"}},
     true,
     [](ISettings& t) { UnsetVal(t, "deleted"); },
     " Unset 'deleted':   before: 'true'  return: '0'  after: 'true'\n",
     "deleted",
     "true"},
};

// Names the case in test output.
void PrintTo(const TraceCase& trace, std::ostream* out) { *out << trace.name; }

class TraceFormTest : public ::testing::TestWithParam<TraceCase> {};

TEST_P(TraceFormTest, PrintsItsLineAndActsOnTarget) {
  const TraceCase& c = GetParam();
  RecordingSettings target(c.entries);
  // Only changes are refused. Reads keep working, so the line of a refused write still shows the
  // true value before and after it.
  target.refuseSet = c.refuse;
  target.refuseUnset = c.refuse;

  std::string output;
  std::vector<std::string> flushes;
  {
    // The block gives std::cout back before anything is checked; the text and the flushes are
    // copied out first because the buffer dies with it.
    CoutCapture capture;
    c.call(target);
    output = capture.Text();
    flushes = capture.Flushes();
  }
  EXPECT_EQ(output, c.line);
  // The line is flushed once it is complete.
  ASSERT_FALSE(flushes.empty());
  // Each recorded flush holds all the text so far, so equality with the full line means that the
  // last flush came after the closing newline.
  EXPECT_EQ(flushes.back(), c.line);
  // The optional comparison tells an absent key from an empty value, which the printed line
  // cannot.
  EXPECT_EQ(StoredValue(target, c.key), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, TraceFormTest, ::testing::ValuesIn(kTraceCases),
    [](const ::testing::TestParamInfo<TraceCase>& testInfo) {
      // GoogleTest makes this part of the test's name, so every row needs a unique, non-empty name
      // of letters and digits, without blanks or dashes.
      return std::string(testInfo.param.name);
    });

// Uses the target's hook, which runs after a call is recorded and before it acts, to see how much
// of the line was already written at each step.
TEST(TraceTest, PiecesReachStreamBeforeTheNextOperation) {
  CoutCapture capture;
  // What the stream held at every call that reached the target.
  std::vector<std::string> snapshots;
  RecordingSettings target;
  target.onCall = [&](const Call& call) {
    // Text() needs no flush, so this checks the order of writing and not of flushing.
    snapshots.push_back(call.op + " " + capture.Text());
  };

  SetVal(target, "id", 1);
  // A traced write makes three calls: a Get for the old value, the Set, and a Get for the new one.
  // The count is asserted because the indexes below rely on it.
  ASSERT_EQ(snapshots.size(), 3U);
  // Of the two blanks after "Get", one is the hook's separator and the other begins the trace
  // line. StartsWith leaves open how much of the next label is already out.
  EXPECT_THAT(snapshots[0], StartsWith("Get  Set 'id' to '1': "));
  EXPECT_THAT(snapshots[1], StartsWith("Set  Set 'id' to '1':   before: '0'"));
  EXPECT_THAT(snapshots[2],
              StartsWith("Get  Set 'id' to '1':   before: '0'  return: '1'"));

  // Only the snapshots are emptied. The capture keeps accumulating, so what follows begins with
  // the finished Set line held in `first`.
  snapshots.clear();
  UnsetVal(target, "id");
  const std::string first =
      " Set 'id' to '1':   before: '0'  return: '1'  "
      "after: '1'\n";
  ASSERT_EQ(snapshots.size(), 3U);
  EXPECT_THAT(snapshots[0], StartsWith("Get " + first + " Unset 'id': "));
  EXPECT_THAT(snapshots[1],
              StartsWith("Unset " + first + " Unset 'id':   before: '1'"));
  EXPECT_THAT(
      snapshots[2],
      StartsWith("Get " + first + " Unset 'id':   before: '1'  return: '1'"));

  snapshots.clear();
  GetVal<int>(target, "id");
  ASSERT_EQ(snapshots.size(), 1U);
  EXPECT_THAT(snapshots[0], StartsWith("Get " + first));
  // The Unset line stands between `first` and this label, so the label is searched for and not
  // matched as a prefix. Neither earlier line contains it.
  EXPECT_NE(snapshots[0].find(" Get 'id': "), std::string::npos);
}

TEST(TraceTest, WriteProxyWithoutCachePrintsRefusal) {
  SettingsMap provider;
  provider.Set("name", "map");
  // With no cache, reads still reach the provider, which is why both lines show 'map', while the
  // write and the removal return 0.
  WriteProxy proxy(&provider, nullptr);

  CoutCapture capture;
  SetVal(proxy, "name", "other");
  UnsetVal(proxy, "name");
  EXPECT_EQ(capture.Text(),
            " Set 'name' to 'other':   before: 'map'  return: '0'  after: "
            "'map'\n"
            " Unset 'name':   before: 'map'  return: '0'  after: 'map'\n");
  // Asks the provider directly, so the check does not depend on what the proxy reports.
  EXPECT_EQ(StoredValue(provider, "name"), "map");
}

TEST(TraceTest, CaptureGivesCoutBackEvenWhenTheTestLeavesEarly) {
  std::streambuf* const original = std::cout.rdbuf();
  // Unwinding destroys the capture before EXPECT_THROW catches the exception, so the original
  // buffer must be back by the comparison below.
  EXPECT_THROW(
      {
        CoutCapture capture;
        std::cout << "discarded";
        throw std::runtime_error("leaving early");
      },
      std::runtime_error);
  EXPECT_EQ(std::cout.rdbuf(), original);
}

}  // namespace
