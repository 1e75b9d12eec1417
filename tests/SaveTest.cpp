// Saving a store: the stream form, the merge of the path form with the
// user's old file (one table of old bytes, store and new bytes), round trips
// through the loader, refusals of entries that cannot be written, file
// system faults, permissions and links, and a crash test that kills a
// saving child process at random moments.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <optional>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TemporaryDirectory.h"
#include "TestDoubles.h"
#include "settings/Settings.h"

namespace {

using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ZUV::Settings::PlainKVFile;
using ZUV::Settings::SettingsMap;
using ZUV::Settings::Testing::ReadBytes;
using ZUV::Settings::Testing::ShortBuffer;
using ZUV::Settings::Testing::TemporaryDirectoryTest;
using ZUV::Settings::Testing::UnnamedFilesIn;
using ZUV::Settings::Testing::WriteBytes;

namespace fs = std::filesystem;

using Entries = std::vector<std::pair<std::string, std::string>>;

// Exercises PlainKVFile::Save through its return value, the bytes it leaves and what
// PlainKVFile::Load makes of them. StoreOf, EntriesOf, LoadText and LoadFile turn stores and files
// into entry lists in key order, so results compare with plain equality. Tables drive the round
// trip, merge and refusal tests; the fault tests mostly put an obstacle in place, save, and check
// that the old file is whole and the directory holds nothing extra. Saves that need a process
// limit, may hang or are to be killed run in a forked child, whose exit status or leftover file
// the parent inspects.
SettingsMap StoreOf(const Entries& entries) {
  SettingsMap store;
  for (const auto& [key, value] : entries) {
    store.Set(key, value);
  }
  return store;
}

// Iteration gives the entries in key order, so two stores filled in different orders yield equal
// lists.
Entries EntriesOf(const SettingsMap& store) {
  Entries entries;
  for (const auto& [key, value] : store) {
    entries.emplace_back(key, value);
  }
  return entries;
}

// What the loader makes of `bytes`, as entries in key order.
Entries LoadText(const std::string& bytes) {
  std::istringstream in(bytes);
  SettingsMap store;
  // EXPECT and not ASSERT, because ASSERT returns without a value and so works only in functions
  // returning void.
  EXPECT_TRUE(PlainKVFile::Load(&store, in));
  return EntriesOf(store);
}

// A failed load gives nullopt, which differs from the empty list of an empty store. Comparing the
// result with an Entries value is therefore false when loading failed.
std::optional<Entries> LoadFile(const std::string& path) {
  SettingsMap store;
  if (!PlainKVFile::Load(&store, path)) {
    return std::nullopt;
  }
  return EntriesOf(store);
}

// A fresh directory for each test, removed afterwards.
class SaveFileTest : public TemporaryDirectoryTest<> {
 protected:
  // The file name given here is the one the Listing() checks expect, and the crash test derives
  // the prefix of temporary names from it. Change them together.
  SaveFileTest() : TemporaryDirectoryTest("zuv-save-test", "settings.cfg") {}
};

// --- Round trips ------------------------------------------------------------

struct RoundTripCase {
  const char* name;
  Entries entries;
};

class SaveRoundTripTest : public SaveFileTest,
                          public ::testing::WithParamInterface<RoundTripCase> {
};

TEST_P(SaveRoundTripTest, StreamFormLoadsBackToTheSameStore) {
  const SettingsMap source = StoreOf(GetParam().entries);
  std::ostringstream out;
  ASSERT_TRUE(PlainKVFile::Save(source, out));
  // Equality covers keys beginning with "#" as well: the writer puts a blank before them, since a
  // "#" in the first column would make the line a comment.
  EXPECT_EQ(LoadText(out.str()), EntriesOf(source));
}

TEST_P(SaveRoundTripTest, PathFormLoadsBackToTheSameStore) {
  const SettingsMap source = StoreOf(GetParam().entries);
  // Nothing exists at the path yet, so this first save creates the file.
  ASSERT_TRUE(PlainKVFile::Save(source, path_));
  EXPECT_EQ(LoadFile(path_), EntriesOf(source));

  // Over an old file holding other keys, comments and odd lines too.
  WriteBytes(path_,
             "# old\nx = 1\n  # indented = yes\n\n = orphan\nplain line\n"
             "k\x80 = \x80\n");
  ASSERT_TRUE(PlainKVFile::Save(source, path_));
  // The old file's entries, among them "# indented", which is a key because its "#" is not in the
  // first column, occur in no case's store and must be gone. The comment, the blank line, the line
  // with an empty key and the line without "=" may stay, but must not load as entries.
  EXPECT_EQ(LoadFile(path_), EntriesOf(source));
  EXPECT_THAT(Listing(), ElementsAre("settings.cfg"));
}

// The s suffix keeps the NUL bytes, at which a plain literal converted to std::string would end.
// The bytes \xa0 and \x85 are white space in some 8-bit character sets, so trimming them would
// lose the value "\xa0\x85" altogether. A value may hold "=" because only the first one in a line
// separates, and "1 # one" stays whole because a comment cannot follow a value.
INSTANTIATE_TEST_SUITE_P(
    Contents, SaveRoundTripTest,
    ::testing::Values(
        RoundTripCase{"Empty", {}},
        RoundTripCase{"NulBytes",
                      {{"a\0b"s, "v\0w"s}, {"\0"s, "\0"s}, {"k", "x\0"s}}},
        RoundTripCase{"HighBytes",
                      {{"\x80\xff", "\xa0\x85"},
                       {"k\xa0", "\xa0"},
                       {"\xff", "\xc3\xa9t\xc3\xa9"}}},
        RoundTripCase{"SeparatorAndHashInValues",
                      {{"a", "b=c"},
                       {"b", "=x"},
                       {"c", "# not a comment"},
                       {"d", "1 # one"},
                       {"e", "=="}}},
        RoundTripCase{"EmptyValues", {{"a", ""}, {"b", ""}, {"c", "x"}}},
        RoundTripCase{"LongValues",
                      {{"long", std::string(200000, 'x')},
                       {std::string(5000, 'k'), "v"}}},
        RoundTripCase{
            "InnerBlanks",
            {{"my key", "a  b"}, {"tab\tkey", "x\ty"}, {"a\rb", "c\r\vd"}}},
        RoundTripCase{"KeysBeginningWithHash",
                      {{"#", "x"}, {"#k", "v"}, {"##", ""}, {"k#", "#"}}},
        RoundTripCase{"Quotes", {{"\"q\"", "'v'"}, {"s", "\"a = b\""}}}),
    [](const ::testing::TestParamInfo<RoundTripCase>& param) {
      // GoogleTest accepts only letters, digits and underscores here, and each name must be unique
      // within the suite.
      return std::string(param.param.name);
    });

// --- The stream form --------------------------------------------------------

TEST(SaveStreamTest, WritesOneLinePerEntryInKeyOrder) {
  const SettingsMap source =
      StoreOf({{"b", "2"}, {"a", "1"}, {"e", ""}, {"#c", "3"}, {"d", "x = y"}});
  std::ostringstream out;
  ASSERT_TRUE(PlainKVFile::Save(source, out));
  // "#" sorts before the letters, so "#c" comes first, with its protecting blank. An empty value
  // ends the line right after "=", with no trailing blank, and "x = y" is written as it stands.
  EXPECT_EQ(out.str(), " #c = 3\na = 1\nb = 2\nd = x = y\ne =\n");
  // Success leaves no error bit behind, so the caller can go on writing to the same stream.
  EXPECT_TRUE(out.good());
}

TEST(SaveStreamTest, EmptyStoreWritesNothingAndSucceeds) {
  std::ostringstream out;
  EXPECT_TRUE(PlainKVFile::Save(SettingsMap(), out));
  EXPECT_EQ(out.str(), "");
}

TEST(SaveStreamTest, FailedStreamOnEntryWritesNothing) {
  const SettingsMap source = StoreOf({{"a", "1"}});
  // Either bit alone must make Save refuse.
  for (const auto state : {std::ios_base::failbit, std::ios_base::badbit}) {
    // With ate the write position is after "before", so anything written would show up as added
    // text.
    std::ostringstream out("before", std::ios_base::ate);
    out.setstate(state);
    EXPECT_FALSE(PlainKVFile::Save(source, out));
    out.clear();
    EXPECT_EQ(out.str(), "before");
  }
}

TEST(SaveStreamTest, StreamFailingPartWayGivesFalse) {
  SettingsMap source;
  // The lines come to about 329,000 bytes, more than the largest room tried below.
  for (int i = 0; i < 20000; ++i) {
    source.Set("key" + std::to_string(i), "value");
  }
  // No room fails at the first byte, 10 bytes end inside the first line of 13, and 100000 end
  // about a third of the way through. The UL suffixes give the list a single type.
  for (const std::size_t room : {0UL, 10UL, 100000UL}) {
    ShortBuffer buffer(room);
    std::ostream out(&buffer);
    EXPECT_FALSE(PlainKVFile::Save(source, out)) << room;
    // The failure shows in the stream's own state as well as in the result.
    EXPECT_TRUE(out.bad()) << room;
  }
}

// --- Merging with the old file ----------------------------------------------

struct MergeCase {
  const char* name;
  std::optional<std::string> old;  // none: no file at the path
  // May be listed in any order, since StoreOf sorts them by key.
  Entries store;
  // Compared byte for byte, spacing and line endings included. It must also be a fixed point,
  // because the test saves the same store a second time over it.
  std::string expected;
};

class SaveMergeTest : public SaveFileTest,
                      public ::testing::WithParamInterface<MergeCase> {};

TEST_P(SaveMergeTest, NewFileHoldsExpectedBytesAndLoadsToStore) {
  const MergeCase& test = GetParam();
  // Tests whether there is an old file, not whether it has content: "EmptyOldFile" writes a file
  // of zero bytes, "NoOldFile" writes none.
  if (test.old) {
    WriteBytes(path_, *test.old);
  }
  const SettingsMap source = StoreOf(test.store);
  // A changed value replaces the text after "=" and the blanks that follow it; the key part stays.
  // "  name\t=\t old value  " given "new" becomes "  name\t=\t new", losing the trailing blanks.
  // Where the old value was empty, a blank is added only if white space stood before the "=": "a
  // =" becomes "a = x", but "b=" becomes "b=y".
  ASSERT_TRUE(PlainKVFile::Save(source, path_));
  // Lines written anew take the ending of the file's first line. In "a = 1\nb = 2\r\n" that is a
  // bare line feed, so b's rewritten line loses its carriage return. Lines left alone keep the
  // ending they have.
  EXPECT_EQ(ReadBytes(path_), test.expected);
  // When a key is repeated, the loader takes its last line, so only that one has to carry the new
  // value: "a = 5\na = 1\n" with a set to 5 becomes "a = 5\na = 5\n". A removed key loses all its
  // lines, since an earlier one left behind would bring it back.
  EXPECT_EQ(LoadFile(path_), EntriesOf(source));
  EXPECT_THAT(Listing(), ElementsAre("settings.cfg"));

  // Saving the same store again changes nothing.
  ASSERT_TRUE(PlainKVFile::Save(source, path_));
  EXPECT_EQ(ReadBytes(path_), test.expected);
}

// The later cases concern a last line without a line feed. It stays unended, even when rewritten,
// unless something is appended: "a = 1\nb = 2" with b set to 3 gives "a = 1\nb = 3". Before
// appending, the line is ended first, or the new entry would run into it. If it already ends in a
// carriage return, only the line feed is added, so "# end\r" becomes "# end\r\n". New keys go to
// the end in key order.
INSTANTIATE_TEST_SUITE_P(
    Files, SaveMergeTest,
    ::testing::Values(
        MergeCase{"NoOldFile",
                  std::nullopt,
                  {{"b", "2"}, {"a", "1"}, {"e", ""}},
                  "a = 1\nb = 2\ne =\n"},
        MergeCase{"EmptyOldFile", "", {{"a", "1"}}, "a = 1\n"},
        MergeCase{"EmptyStoreOverFile", "# c\na = 1\n\nb=2\n", {}, "# c\n\n"},
        MergeCase{"CommentsBlanksAndOddLinesKeptInPlace",
                  "# head\n\nport = 1\n  # no separator\n   \nnot an entry\n"
                  " = orphan\n\t= also orphan\n#x = 2\n",
                  {{"port", "1"}},
                  "# head\n\nport = 1\n  # no separator\n   \nnot an entry\n"
                  " = orphan\n\t= also orphan\n#x = 2\n"},
        MergeCase{"UnchangedLinesKeepTheirSpacing",
                  "a=1\n  b\t =  two words  \nc =\n",
                  {{"a", "1"}, {"b", "two words"}, {"c", ""}},
                  "a=1\n  b\t =  two words  \nc =\n"},
        MergeCase{"ChangedValuesRewrittenKeepingTheKeyPart",
                  "# c\nport=8080\n  name\t=\t old value  \nhost = a\n",
                  {{"port", "8443"}, {"name", "new"}, {"host", "a"}},
                  "# c\nport=8443\n  name\t=\t new\nhost = a\n"},
        MergeCase{"EmptyValuesFilledAndEmptied",
                  "a =\nb=\nc = old\nd=old\n",
                  {{"a", "x"}, {"b", "y"}, {"c", ""}, {"d", ""}},
                  "a = x\nb=y\nc =\nd=\n"},
        MergeCase{"RemovedKeysDropped",
                  "a = 1\n# keep\nb = 2\nc = 3\nd = 4\n",
                  {{"a", "1"}, {"c", "3"}},
                  "a = 1\n# keep\nc = 3\n"},
        MergeCase{"NewKeysAppendedInKeyOrder",
                  "# top\nm = 1\n",
                  {{"z", "26"}, {"m", "1"}, {"a", "0"}, {"#h", "x"}},
                  "# top\nm = 1\n #h = x\na = 0\nz = 26\n"},
        MergeCase{"CrLfKeptOnEveryLineWritten",
                  "# c\r\na = 1\r\nb = 2\r\n\r\nd =\r\n",
                  {{"a", "1"}, {"b", "3"}, {"c", "4"}, {"d", "5"}},
                  "# c\r\na = 1\r\nb = 3\r\n\r\nd = 5\r\nc = 4\r\n"},
        MergeCase{"CrLfEmptyValueUnchanged",
                  "a=\r\nb =\r\n",
                  {{"a", ""}, {"b", ""}},
                  "a=\r\nb =\r\n"},
        MergeCase{"FirstLineDecidesTheLineEnding",
                  "a = 1\nb = 2\r\n",
                  {{"a", "1"}, {"b", "3"}, {"c", "4"}},
                  "a = 1\nb = 3\nc = 4\n"},
        MergeCase{"RepeatedKeyOnlyTheLastLineGivenTheValue",
                  "k = 1\nk = 2\nj = 5\nx = 0\nj = 5\n",
                  {{"k", "2"}, {"j", "6"}, {"x", "0"}},
                  "k = 1\nk = 2\nj = 5\nx = 0\nj = 6\n"},
        MergeCase{"RepeatedKeyUnchangedStoreLeavesTheFileByteIdentical",
                  "a = 1\nb = x\na = 2\n# c\na = 3\nb = x\n",
                  {{"a", "3"}, {"b", "x"}},
                  "a = 1\nb = x\na = 2\n# c\na = 3\nb = x\n"},
        MergeCase{"RepeatedKeyLastValueChangedRewritesOnlyThatLine",
                  "a = 1\nb = x\na = 2\n# c\na = 3\n",
                  {{"a", "4"}, {"b", "x"}},
                  "a = 1\nb = x\na = 2\n# c\na = 4\n"},
        MergeCase{"RepeatedKeyEarlierLineAlreadyHoldingTheNewValue",
                  "a = 5\na = 1\n",
                  {{"a", "5"}},
                  "a = 5\na = 5\n"},
        MergeCase{"RepeatedKeyLastLineWithoutLineFeedRewritten",
                  "a = 1\r\na = 2\r\na = 3",
                  {{"a", "4"}, {"b", "5"}},
                  "a = 1\r\na = 2\r\na = 4\r\nb = 5\r\n"},
        MergeCase{"RepeatedKeysSeveralRewrittenInOneFile",
                  "a = 1\nb = 1\na = 2\nb = 2\nc = 1\nc = 1\n",
                  {{"a", "9"}, {"b", "2"}, {"c", "8"}},
                  "a = 1\nb = 1\na = 9\nb = 2\nc = 1\nc = 8\n"},
        MergeCase{"RepeatedKeyRemovedEverywhere",
                  "x = 1\ny = 1\nx = 2\n",
                  {{"y", "1"}},
                  "y = 1\n"},
        MergeCase{"LastLineWithoutLineFeedKept",
                  "a = 1\n# end",
                  {{"a", "1"}},
                  "a = 1\n# end"},
        MergeCase{"LastLineWithoutLineFeedEndedBeforeAppending",
                  "a = 1\n# end",
                  {{"a", "1"}, {"b", "2"}},
                  "a = 1\n# end\nb = 2\n"},
        MergeCase{"LastEntryWithoutLineFeedRewritten",
                  "a = 1\nb = 2",
                  {{"a", "1"}, {"b", "3"}},
                  "a = 1\nb = 3"},
        MergeCase{"LastEntryWithoutLineFeedRemoved",
                  "a = 1\nb = 2",
                  {{"a", "1"}},
                  "a = 1\n"},
        MergeCase{"OnlyLineWithoutLineFeed",
                  "a = 1",
                  {{"a", "2"}, {"b", "3"}},
                  "a = 2\nb = 3\n"},
        MergeCase{"CrLfLastLineWithoutLineFeedEndedBeforeAppending",
                  "a = 1\r\n# end",
                  {{"a", "1"}, {"b", "2"}},
                  "a = 1\r\n# end\r\nb = 2\r\n"},
        MergeCase{"CrLfLastLineEndingInCrGetsOnlyTheLineFeed",
                  "a = 1\r\n# end\r",
                  {{"a", "1"}, {"b", "2"}},
                  "a = 1\r\n# end\r\nb = 2\r\n"},
        MergeCase{"CrLfLastEntryEndingInCrRewrittenBeforeAppending",
                  "a = 1\r\nb = 2\r",
                  {{"a", "1"}, {"b", "3"}, {"c", "4"}},
                  "a = 1\r\nb = 3\r\nc = 4\r\n"},
        MergeCase{"LfLastLineEndingInCrGetsTheLineFeed",
                  "a = 1\n# end\r",
                  {{"a", "1"}, {"b", "2"}},
                  "a = 1\n# end\r\nb = 2\n"},
        MergeCase{"KeysBeginningWithHash",
                  " #k = 1\n#comment = x\n",
                  {{"#k", "2"}, {"#n", "3"}},
                  " #k = 2\n#comment = x\n #n = 3\n"},
        MergeCase{"OneLineEndingInCrWithoutLineFeedThenAppended",
                  "a = 1\r",
                  {{"a", "1"}, {"b", "2"}},
                  "a = 1\r\nb = 2\n"},
        MergeCase{"TabBeforeSeparatorWithEmptyOldValue",
                  "a\t=\nb\t=\r\n",
                  {{"a", "x"}, {"b", "y"}},
                  "a\t= x\nb\t= y\n"},
        MergeCase{"LineFeedsOnly", "\n\n", {{"a", "1"}}, "\n\na = 1\n"},
        MergeCase{"LongLines",
                  "# " + std::string(300000, 'c') +
                      "\nk = " + std::string(200000, 'v') + "\n",
                  {{"k", "w"}},
                  "# " + std::string(300000, 'c') + "\nk = w\n"}),
    [](const ::testing::TestParamInfo<MergeCase>& param) {
      return std::string(param.param.name);
    });

// --- Refusals ---------------------------------------------------------------

struct RefusalCase {
  const char* name;
  std::string key;
  std::string value;
};

class SaveRefusalTest : public SaveFileTest,
                        public ::testing::WithParamInterface<RefusalCase> {
 protected:
  // The entry that cannot be written, among ordinary ones.
  SettingsMap Source() const {
    // For the keys beginning with "k", "a" comes before the bad entry and "z" after it. Code that
    // wrote entries while checking them would already have put out "a = 1".
    SettingsMap source = StoreOf({{"a", "1"}, {"z", "2"}});
    // No case uses the key "a" or "z", so this adds a third entry and replaces neither.
    source.Set(GetParam().key, GetParam().value);
    return source;
  }
};

TEST_P(SaveRefusalTest, StreamFormWritesNothing) {
  std::ostringstream out("before", std::ios_base::ate);
  EXPECT_FALSE(PlainKVFile::Save(Source(), out));
  EXPECT_EQ(out.str(), "before");
  // A refused entry is the store's fault and not the stream's, so the stream stays usable.
  EXPECT_TRUE(out.good());
}

TEST_P(SaveRefusalTest, PathFormLeavesOldFileUntouched) {
  // The old value of "a" differs from the store's, so merging even the sound entries would show.
  const std::string old = "# mine\na = 0\n";
  WriteBytes(path_, old);
  EXPECT_FALSE(PlainKVFile::Save(Source(), path_));
  EXPECT_EQ(ReadBytes(path_), old);
  EXPECT_THAT(Listing(), ElementsAre("settings.cfg"));
}

TEST_P(SaveRefusalTest, PathFormCreatesNoFile) {
  EXPECT_FALSE(PlainKVFile::Save(Source(), path_));
  // Neither the target nor a temporary file may appear.
  EXPECT_THAT(Listing(), IsEmpty());
}

// Every key or value here would load as something else, or not at all. Trimming covers \r, \v and
// \f besides blanks and tabs, so a key of two blanks would load as an empty one. The value "v\r"
// followed by a line feed would read as "v" with a CR LF ending.
INSTANTIATE_TEST_SUITE_P(
    Entries, SaveRefusalTest,
    ::testing::Values(RefusalCase{"EmptyKey", "", "v"},
                      RefusalCase{"KeyWithSeparator", "a=b", "v"},
                      RefusalCase{"KeyWithLineFeed", "a\nb", "v"},
                      RefusalCase{"KeyLeadingBlank", " k", "v"},
                      RefusalCase{"KeyTrailingTab", "k\t", "v"},
                      RefusalCase{"KeyTrailingCarriageReturn", "k\r", "v"},
                      RefusalCase{"KeyLeadingVerticalTab", "\vk", "v"},
                      RefusalCase{"KeyOnlyBlanks", "  ", "v"},
                      RefusalCase{"ValueWithLineFeed", "k", "a\nb"},
                      RefusalCase{"ValueLeadingBlank", "k", " v"},
                      RefusalCase{"ValueTrailingBlank", "k", "v "},
                      RefusalCase{"ValueTrailingCarriageReturn", "k", "v\r"},
                      RefusalCase{"ValueLeadingFormFeed", "k", "\fv"},
                      RefusalCase{"ValueOnlyLineFeed", "k", "\n"}),
    [](const ::testing::TestParamInfo<RefusalCase>& param) {
      return std::string(param.param.name);
    });

// --- File system faults -----------------------------------------------------

// A store of about `megabytes` MB in entries of about `valueSize` bytes,
// its values marked with `mark`.
SettingsMap LargeStore(int megabytes, char mark, int valueSize = 100) {
  SettingsMap store;
  // With the default size this gives 10,000 entries for each megabyte; with a size of 1000 it
  // gives 1,000.
  const int entries = megabytes * (1000000 / valueSize);
  for (int i = 0; i < entries; ++i) {
    // The running number makes each key unique, so no entry overwrites another. The value is
    // valueSize - 10 marks followed by that number, so valueSize must be at least 10: a negative
    // count cast to size_t would become enormous.
    store.Set("section" + std::to_string(i % 37) + ".key" + std::to_string(i),
              std::string(static_cast<std::size_t>(valueSize) - 10, mark) +
                  std::to_string(i));
  }
  return store;
}

TEST_F(SaveFileTest, WriteFailureFromFileSizeLimitLeavesOldFile) {
  const std::string old = "# mine\nkey = old\n";
  WriteBytes(path_, old);
  // About 1 MB of values against a limit of 64 KiB, so the new content cannot be written in full.
  const SettingsMap source = LargeStore(1, 'n');

  // The limit is set in a child, so that the test process keeps its own.
  // Going past it raises SIGXFSZ, which the child ignores so that the
  // write fails with EFBIG instead.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  // The child leaves through _exit on each path. It must not return into the test runner, nor
  // flush output buffers copied from the parent.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64 * 1024, 64 * 1024};
    // Status 3 tells a limit that could not be set from the two outcomes of the save.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      ::_exit(3);
    }
    ::_exit(PlainKVFile::Save(source, path_) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Fails if a signal ended the child, as SIGXFSZ would if it were not ignored.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // Zero stands for the wanted outcome, which here is Save returning false.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: Save reported success";

  EXPECT_EQ(ReadBytes(path_), old);
  EXPECT_THAT(Listing(), ElementsAre("settings.cfg"));
}

// Whether the address-space limit works here: the sanitizers reserve far
// more address space than any such limit allows.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SAVE_TEST_NO_ADDRESS_LIMIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
// Clang announces its sanitizers through __has_feature. The test is nested because a preprocessor
// without that operator could not parse a call to it in the same condition.
#define SAVE_TEST_NO_ADDRESS_LIMIT 1
#endif
#endif

#ifndef SAVE_TEST_NO_ADDRESS_LIMIT
// The address space the process holds now, in bytes.
std::optional<rlim_t> AddressSpaceInUse() {
  std::ifstream statm("/proc/self/statm");
  rlim_t pages = 0;
  // Without a readable figure no limit can be worked out; the caller then gives up with status 3.
  if (!(statm >> pages)) {
    return std::nullopt;
  }
  // The first number in statm is the total program size in pages, hence the multiplication.
  return pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}
#endif

TEST_F(SaveFileTest, OutOfMemoryDuringTheMergeLeavesNoTemporaryFile) {
#ifdef SAVE_TEST_NO_ADDRESS_LIMIT
  GTEST_SKIP() << "the sanitizers do not run under an address-space limit";
#else
  // An old line far longer than the memory left to the saving child, so
  // that reading it runs out of memory half way through the merge.
  const std::string old = "# " + std::string(64 * 1024 * 1024, 'c') + "\n";
  WriteBytes(path_, old);
  // The store does not mention the long line. As a comment it has to be carried over into the new
  // file, so the merge cannot do without reading it.
  const SettingsMap source = StoreOf({{"a", "1"}});

  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Measured in the child and before the limit is set, because the limit counts everything
    // already mapped, including the 64 MiB string inherited from the parent.
    const std::optional<rlim_t> inUse = AddressSpaceInUse();
    // 32 MiB is enough for ordinary work but not for holding the line of 64 MiB.
    const rlim_t room = rlim_t{32} * 1024 * 1024;
    // value_or(0) only keeps this line valid when the measurement failed. The next condition
    // checks inUse first and exits before such a limit could be set.
    const rlimit limit{inUse.value_or(0) + room, inUse.value_or(0) + room};
    if (!inUse || ::setrlimit(RLIMIT_AS, &limit) != 0) {
      ::_exit(3);
    }
    // The exception is expected to come out of Save. A return of either kind is reported with a
    // status of its own, since false would mean that the allocation failure was swallowed or never
    // happened.
    try {
      ::_exit(PlainKVFile::Save(source, path_) ? 1 : 2);
    } catch (const std::bad_alloc&) {
      ::_exit(0);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0) << "1: saved, 2: refused, 3: no limit";

  EXPECT_EQ(ReadBytes(path_), old);
  // The temporary file has to be removed while the exception unwinds, not only on the ordinary
  // failure returns.
  EXPECT_THAT(Listing(), ElementsAre("settings.cfg"));
#endif
}

TEST_F(SaveFileTest, FifoAtThePathIsRefusedWithoutWaitingForAWriter) {
  // Opening a FIFO for reading normally blocks until some process opens it for writing, and here
  // none ever does.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  // Saved in a child, so that a save waiting on the FIFO is killed rather
  // than holding up the test run.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::_exit(PlainKVFile::Save(StoreOf({{"a", "1"}}), path_) ? 1 : 0);
  }
  int status = 0;
  pid_t ended = 0;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // With WNOHANG, waitpid gives 0 while the child runs, its id once it has ended, and -1 on error.
  // The loop stops at the latter two or after ten seconds; the steady clock keeps changes of the
  // system time from shifting that deadline.
  while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Still running at the deadline. The child is killed and then waited for, so that no zombie
  // process remains when FAIL leaves the test.
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the save waited on the FIFO";
  }
  ASSERT_EQ(ended, child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: Save reported success";
  // A save that renamed a regular file over the FIFO would have destroyed it.
  EXPECT_TRUE(fs::is_fifo(path_));
  EXPECT_THAT(Listing(), ElementsAre("settings.cfg"));
}

// Makes a file or directory immutable (as chattr +i does) for its own
// lifetime, where the process may and the file system supports it.
class ImmutableFlag {
 public:
  // O_NONBLOCK keeps the open itself from waiting if the path is a FIFO. A failed open leaves fd_
  // negative, and the body then does nothing.
  explicit ImmutableFlag(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &before_) == 0) {
      // Added to the flags just read, because the set call replaces the whole flag word and would
      // otherwise clear the others.
      int flags = before_ | FS_IMMUTABLE_FL;
      set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
  }
  // A copy would close the same descriptor and restore the flags a second time.
  ImmutableFlag(const ImmutableFlag&) = delete;
  ImmutableFlag& operator=(const ImmutableFlag&) = delete;
  ~ImmutableFlag() {
    // Must come before the close, as it goes through the same descriptor. Without it the immutable
    // file or directory would outlive the test and could not be deleted.
    if (set_) {
      EXPECT_EQ(::ioctl(fd_, FS_IOC_SETFLAGS, &before_), 0);
    }
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  // False when the open or either ioctl call failed; nothing has been changed then, and the caller
  // should skip its checks.
  bool Set() const { return set_; }

 private:
  int fd_;
  // The flags as found, meaningful only once set_ is true; the destructor writes them back.
  int before_ = 0;
  bool set_ = false;
};

// What is made immutable: the target, so that renaming over it fails once
// the temporary file is written (the last step a save can fail at), or its
// directory, so that no temporary file can be created.
enum class ImmutablePart { kTarget, kDirectory };

class SaveFileImmutableTest
    : public SaveFileTest,
      public ::testing::WithParamInterface<ImmutablePart> {};

TEST_P(SaveFileImmutableTest, SaveFailsAndLeavesOldFile) {
  const std::string old = "# mine\na = 0\n";
  WriteBytes(path_, old);
  {
    // The inner scope lifts the flag before the checks below and before the directory is cleaned
    // up.
    const ImmutableFlag immutable(GetParam() == ImmutablePart::kTarget ? path_
                                                                       : dir_);
    if (!immutable.Set()) {
      // Skipping returns from the test, and the destructor still runs on the way out.
      GTEST_SKIP() << "no immutable flag here (needs root and support by "
                      "the file system)";
    }
    EXPECT_FALSE(PlainKVFile::Save(StoreOf({{"a", "1"}}), path_));
  }
  EXPECT_EQ(ReadBytes(path_), old);
  // For the target case this also shows that the finished temporary file is deleted when the
  // rename is refused.
  EXPECT_THAT(Listing(), ElementsAre("settings.cfg"));
}

INSTANTIATE_TEST_SUITE_P(
    Parts, SaveFileImmutableTest,
    ::testing::Values(ImmutablePart::kTarget, ImmutablePart::kDirectory),
    [](const ::testing::TestParamInfo<ImmutablePart>& part) {
      return std::string(part.param == ImmutablePart::kTarget ? "Target"
                                                              : "Directory");
    });

TEST_F(SaveFileTest, TargetThatIsADirectoryIsRefused) {
  ASSERT_TRUE(fs::create_directory(path_));
  // An entry inside lets the test see that neither the directory nor its content was touched.
  WriteBytes(path_ + "/inside", "x");
  EXPECT_FALSE(PlainKVFile::Save(StoreOf({{"a", "1"}}), path_));
  EXPECT_TRUE(fs::is_directory(path_));
  EXPECT_THAT(Listing(path_), ElementsAre("inside"));
  EXPECT_THAT(Listing(), ElementsAre("settings.cfg"));
}

TEST_F(SaveFileTest, MissingDirectoryIsRefused) {
  EXPECT_FALSE(
      PlainKVFile::Save(StoreOf({{"a", "1"}}), dir_ + "/missing/settings.cfg"));
  // Save does not create missing parent directories.
  EXPECT_THAT(Listing(), IsEmpty());
}

TEST_F(SaveFileTest, UnusablePathsAreRefused) {
  const SettingsMap source = StoreOf({{"a", "1"}});
  EXPECT_FALSE(PlainKVFile::Save(source, ""));
  EXPECT_FALSE(PlainKVFile::Save(source, dir_ + "/"));
  // "/." does not end in a slash, but it still names a directory.
  EXPECT_FALSE(PlainKVFile::Save(source, dir_ + "/."));
  WriteBytes(path_, "a = 0\n");
  EXPECT_FALSE(PlainKVFile::Save(source, path_ + "/below"));  // not a dir
  EXPECT_EQ(ReadBytes(path_), "a = 0\n");
  EXPECT_THAT(Listing(), ElementsAre("settings.cfg"));
}

TEST_F(SaveFileTest, FileNamedNearTheLengthLimitIsSaved) {
  // 255 bytes is the usual limit for a file name on Linux. A temporary name formed by adding to
  // the whole of this one would be too long, so the save has to manage without that.
  const std::string path = dir_ + "/" + std::string(255, 'n');
  ASSERT_TRUE(PlainKVFile::Save(StoreOf({{"a", "1"}}), path));
  EXPECT_EQ(ReadBytes(path), "a = 1\n");
  EXPECT_THAT(Listing(), ElementsAre(std::string(255, 'n')));
}

TEST_F(SaveFileTest, RelativePathIsSavedInTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  // Without a slash there is no directory part to take from the path, and the file must still land
  // in the current directory.
  const bool saved = PlainKVFile::Save(StoreOf({{"a", "1"}}), "plain.cfg");
  // The working directory belongs to the whole process, so it is put back before an assertion can
  // end the test.
  fs::current_path(before);
  ASSERT_TRUE(saved);
  EXPECT_EQ(ReadBytes(dir_ + "/plain.cfg"), "a = 1\n");
}

// --- Permissions, owner and links -------------------------------------------

mode_t ModeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  // Keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops the file type.
  return status.st_mode & 07777;
}

TEST_F(SaveFileTest, ReplacedFileKeepsItsPermissionBits) {
  // 0444 has no write bit at all: replacing by rename needs write permission on the directory, not
  // on the file.
  for (const mode_t mode : {0600U, 0640U, 0604U, 0444U, 0755U}) {
    WriteBytes(path_, "a = 0\n");
    // Set by chmod because the umask could take bits away from a mode given at creation.
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
    ASSERT_TRUE(PlainKVFile::Save(StoreOf({{"a", "1"}}), path_));
    EXPECT_EQ(ModeOf(path_), mode);
    EXPECT_EQ(ReadBytes(path_), "a = 1\n");
  }
}

TEST_F(SaveFileTest, NewFileGetsOrdinaryModeLessTheUmask) {
  for (const mode_t mask : {022U, 027U, 0U, 077U}) {
    // The umask is shared by the whole process; it is restored before the assertions, which may
    // leave the test early.
    const mode_t before = ::umask(mask);
    const bool saved = PlainKVFile::Save(StoreOf({{"a", "1"}}), path_);
    ::umask(before);
    ASSERT_TRUE(saved);
    // For the mask 027 this is 0666 & ~027 = 0640, and for 0 it is the full 0666.
    EXPECT_EQ(ModeOf(path_), 0666U & ~mask) << mask;
    // Without removal the next round would replace an existing file and keep its mode instead of
    // applying the new mask.
    ASSERT_EQ(::unlink(path_.c_str()), 0);
  }
}

TEST_F(SaveFileTest, ReplacedFileKeepsItsOwnerWhereTheProcessMaySetIt) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root may give a file to another user";
  }
  WriteBytes(path_, "a = 0\n");
  // Bare numbers are enough for chown; no such user or group has to exist.
  ASSERT_EQ(::chown(path_.c_str(), 4321, 4322), 0);
  ASSERT_TRUE(PlainKVFile::Save(StoreOf({{"a", "1"}}), path_));
  struct stat status {};
  ASSERT_EQ(::stat(path_.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 4321U);
  EXPECT_EQ(status.st_gid, 4322U);
}

TEST_F(SaveFileTest, ReplacedFileKeepsOwnerAndGroupWhicheverDiffers) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root may give a file to another user";
  }
  struct Case {
    uid_t owner;
    gid_t group;
  };
  // Only the group differs, then only the owner, then both, so that comparing just one of the two
  // ids would be noticed.
  const Case cases[] = {{::geteuid(), 4322}, {4321, ::getegid()}, {4321, 4322}};
  for (const Case& test : cases) {
    SCOPED_TRACE(std::to_string(test.owner) + ":" + std::to_string(test.group));
    WriteBytes(path_, "a = 0\n");
    ASSERT_EQ(::chown(path_.c_str(), test.owner, test.group), 0);
    ASSERT_TRUE(PlainKVFile::Save(StoreOf({{"a", "1"}}), path_));
    struct stat status {};
    ASSERT_EQ(::stat(path_.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, test.owner);
    EXPECT_EQ(status.st_gid, test.group);
  }
}

TEST_F(SaveFileTest, ReplacedFileKeepsItsExtendedAttributes) {
  WriteBytes(path_, "a = 0\n");
  // The explicit length of 10 keeps the NUL in the middle, which shows that the value is copied by
  // size and not as a C string.
  const std::string value("mine\0bytes", 10);
  if (::setxattr(path_.c_str(), "user.zuv.test", value.data(), value.size(),
                 0) != 0) {
    GTEST_SKIP() << "no user extended attributes here";
  }
  ASSERT_TRUE(PlainKVFile::Save(StoreOf({{"a", "1"}}), path_));
  // Larger than the 10 bytes expected; with too small a buffer getxattr would fail instead of
  // shortening the value.
  std::string kept(64, '\0');
  const ssize_t length =
      ::getxattr(path_.c_str(), "user.zuv.test", kept.data(), kept.size());
  // Checked before the cast below, which would turn -1 into a huge size.
  ASSERT_GE(length, 0) << "the attribute was dropped";
  kept.resize(static_cast<std::size_t>(length));
  EXPECT_EQ(kept, value);
  EXPECT_EQ(ReadBytes(path_), "a = 1\n");
}

TEST_F(SaveFileTest, SymbolicLinkStaysAndItsTargetIsReplaced) {
  ASSERT_TRUE(fs::create_directory(dir_ + "/real"));
  WriteBytes(dir_ + "/real/settings.cfg", "# mine\na = 0\n");
  // A chain: an absolute link to a relative one, which points into real/.
  fs::create_symlink("real/settings.cfg", dir_ + "/relative.cfg");
  // The path now leads from settings.cfg to relative.cfg and on to real/settings.cfg, the last
  // step being resolved from the directory that holds relative.cfg.
  fs::create_symlink(dir_ + "/relative.cfg", path_);

  ASSERT_TRUE(PlainKVFile::Save(StoreOf({{"a", "1"}}), path_));
  EXPECT_TRUE(fs::is_symlink(path_));
  // Both links must still point where they did: renaming over either of them would have turned it
  // into a regular file.
  EXPECT_EQ(fs::read_symlink(path_), fs::path(dir_ + "/relative.cfg"));
  EXPECT_EQ(fs::read_symlink(dir_ + "/relative.cfg"),
            fs::path("real/settings.cfg"));
  EXPECT_EQ(ReadBytes(dir_ + "/real/settings.cfg"), "# mine\na = 1\n");
  // The temporary file, if it was made beside the real target, is gone as well.
  EXPECT_THAT(Listing(dir_ + "/real"), ElementsAre("settings.cfg"));
  EXPECT_THAT(Listing(), ElementsAre("real", "relative.cfg", "settings.cfg"));
}

TEST_F(SaveFileTest, DanglingSymbolicLinkGetsItsTargetCreated) {
  // The relative target is resolved from the link's directory, not from the process's working
  // directory.
  fs::create_symlink("target.cfg", path_);
  ASSERT_TRUE(PlainKVFile::Save(StoreOf({{"a", "1"}}), path_));
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(ReadBytes(dir_ + "/target.cfg"), "a = 1\n");
}

TEST_F(SaveFileTest, SymbolicLinkLoopIsRefused) {
  fs::create_symlink("other.cfg", path_);
  // The two links now point at each other, so following them never reaches a file.
  fs::create_symlink("settings.cfg", dir_ + "/other.cfg");
  EXPECT_FALSE(PlainKVFile::Save(StoreOf({{"a", "1"}}), path_));
  EXPECT_THAT(Listing(), ElementsAre("other.cfg", "settings.cfg"));
}

// --- Crash safety -----------------------------------------------------------

// Starts a child that saves `source` to `path` and exits; returns its id.
pid_t StartSaving(const SettingsMap& source, const std::string& path) {
  // The child works on its own copy of the store, as fork duplicates memory. A failed fork returns
  // -1, which callers must check before they kill or wait.
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(PlainKVFile::Save(source, path) ? 0 : 1);
  }
  return child;
}

TEST_F(SaveFileTest, KilledSaveLeavesExactlyTheOldOrTheNewStore) {
  // Two stores of a few megabytes that differ in every value, in some keys
  // and in size, so that any mix of the two shows.
  SettingsMap first = LargeStore(4, 'a', 1000);
  // 3,000 entries against 4,000 in the first store. Their keys overlap, but the values are filled
  // with "b" instead of "a".
  SettingsMap second = LargeStore(3, 'b', 1000);
  second.Set("only.in.second", "x");
  // Taken once here, as the lists are compared many times in the loop.
  const Entries firstEntries = EntriesOf(first);
  const Entries secondEntries = EntriesOf(second);
  ASSERT_TRUE(PlainKVFile::Save(first, path_));

  // One save undisturbed, to learn how long it takes here.
  const auto started = std::chrono::steady_clock::now();
  // Replaces the first store with the second, the same kind of merge that the loop goes on to
  // interrupt.
  const pid_t timed = StartSaving(second, path_);
  ASSERT_NE(timed, -1);
  int status = 0;
  ASSERT_EQ(::waitpid(timed, &status, 0), timed);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto duration = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(LoadFile(path_), secondEntries);
  // The timed save has just put the second store in place. From here on, this flag and
  // currentBytes must change together whenever a new store is found in the file.
  bool holdsFirst = false;
  std::string currentBytes = ReadBytes(path_).value_or("");
  // The bytes of a completed save of the first and of the second store.
  std::optional<std::string> savedBytes[2] = {std::nullopt, currentBytes};

  // Seeded differently on each run, so the moments of the kills vary between runs.
  std::mt19937_64 random(std::random_device{}());
  // The longest delay is 1.3 times the measured save: for 10 ms, delays run from 0 to 13 ms. Some
  // kills thus come after the rename, or after the child has ended, and yield the new store.
  const auto longest =
      std::chrono::duration_cast<std::chrono::microseconds>(duration * 13 / 10)
          .count();
  std::uniform_int_distribution<long long> delay(0, longest);
  int kills = 0;
  int oldOutcomes = 0;
  int newOutcomes = 0;
  int leftovers = 0;
  // Decides how strictly leftover files are judged below.
  const bool unnamedFiles = UnnamedFilesIn(dir_);
  // At least 100 kills; more while either outcome is still missing.
  while (kills < 100 ||
         ((oldOutcomes == 0 || newOutcomes == 0) && kills < 400)) {
    // The store the file does not hold at the moment, so that old and new can be told apart.
    const SettingsMap& next = holdsFirst ? second : first;
    const pid_t child = StartSaving(next, path_);
    ASSERT_NE(child, -1);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    // Succeeds even if the child has already exited, because its process id stays reserved until
    // waitpid collects it.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    // The status is not examined: being killed and having finished are both acceptable.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ++kills;

    // The old file's bytes are known, and so are the new file's once
    // they have loaded to the new store; other bytes are loaded and
    // compared entry by entry.
    const std::optional<std::string> bytes = ReadBytes(path_);
    // There must be a file at the path at every moment; deleting the old one before the rename
    // would show up here.
    ASSERT_TRUE(bytes.has_value()) << "after kill " << kills;
    const Entries& newEntries = holdsFirst ? secondEntries : firstEntries;
    // Index 1 is for the second store, 0 for the first. The first store's bytes start out unknown,
    // because a merge keeps the old order of lines and appends new keys, so saving it over the
    // second need not repeat the bytes of the very first save.
    std::optional<std::string>& knownNew = savedBytes[holdsFirst ? 1 : 0];
    if (*bytes == currentBytes) {
      ++oldOutcomes;
    } else if ((knownNew && *bytes == *knownNew) ||
               LoadText(*bytes) == newEntries) {
      ++newOutcomes;
      // Remembered so that later rounds can mostly compare bytes and spare themselves the parsing.
      knownNew = *bytes;
      currentBytes = *bytes;
      // Changed only when the new store arrived; after an old outcome the next round tries the
      // same save again.
      holdsFirst = !holdsFirst;
    } else {
      FAIL() << "after kill " << kills << " the file holds a mix";
    }
    // A killed save may leave its temporary file; nothing else. Where the
    // content is written into an unnamed file, it gets its name only once
    // it is complete, just before the rename: a save killed while writing
    // leaves nothing, and only one killed in that last moment leaves a
    // temporary file, which then holds the whole new store.
    for (const std::string& name : Listing()) {
      if (name != "settings.cfg") {
        // rfind from position 0 can only match at the start, so this tests for the prefix.
        EXPECT_EQ(name.rfind(".settings.cfg.", 0), 0U) << name;
        if (unnamedFiles) {
          EXPECT_EQ(LoadFile(dir_ + "/" + name), newEntries)
              << "after kill " << kills << ", " << name
              << " is a temporary file left part-written";
        }
        // Removed so that the next round counts only what its own child leaves.
        fs::remove(dir_ + "/" + name);
        ++leftovers;
      }
    }
  }
  std::cout
      << "[ crash    ] " << kills << " kills: " << oldOutcomes << " old, "
      << newOutcomes << " new, " << leftovers
      << " temporary files left by killed saves, "
      << (unnamedFiles ? "each complete (unnamed files here)"
                       : "part-written ones among them (no unnamed files here)")
      << " (one save took "
      << std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()
      << " ms)\n";
  // Recorded properties go into GoogleTest's result file, where the counts of separate runs can be
  // compared.
  RecordProperty("kills", kills);
  RecordProperty("old", oldOutcomes);
  RecordProperty("new", newOutcomes);
  RecordProperty("leftovers", leftovers);
  EXPECT_GE(kills, 100);
  // The loop gives up after 400 kills, so one of these two checks fails if an outcome never
  // occurred. Without both, the test would not have shown kills on either side of the replacement.
  EXPECT_GT(oldOutcomes, 0);
  EXPECT_GT(newOutcomes, 0);
}

}  // namespace
