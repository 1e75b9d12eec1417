// The files behind an EtcdMirror's snapshot: which entries the plain format
// holds (exactly those PlainKVFile::Save writes), what is left out, the
// revision file beside the contents, and what a damaged or missing file
// gives.
#include "etcd/internal/MirrorSnapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tests/TemporaryDirectory.h"
#include "tests/TestDoubles.h"

namespace ZUV {
namespace Settings {
namespace {

using Testing::Entries;
using Testing::EntriesOf;

// The contents file is `path_`; the revision file has the same path with ".revision" appended.
class MirrorSnapshotTest : public Testing::TemporaryDirectoryTest<> {
 protected:
  MirrorSnapshotTest()
      : TemporaryDirectoryTest("zuv-mirror-snapshot", "snapshot.cfg") {}

  // Binary mode keeps the bytes as given. The temporary stream closes at the end of the statement,
  // so the file is complete before a test loads it.
  void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
};

// There is no column of expected answers: PlainKVFile::Save, given a map with just the one entry,
// is the reference. If the rules of the format change, FileCanHold has to change with them.
TEST_F(MirrorSnapshotTest, FileCanHoldExactlyWhatSaveWrites) {
  struct Case {
    std::string key;
    std::string value;
  };
  // Odd characters are tried in the key and in the value separately, since the format may treat
  // the two differently. The value with a zero byte passes its length, or it would be cut to "a".
  const Case cases[] = {
      {"plain", "value"},
      {"empty.value", ""},
      {"", "empty key"},
      {"a=b", "equals"},
      {"v", "a=b#c"},
      {"#hash", "1"},
      {" lead", "1"},
      {"trail ", "1"},
      {"tab\t", "1"},
      {"mid dle", "1"},
      {"k", " lead"},
      {"k", "trail "},
      {"k", "cr\r"},
      {"k", "in\rside"},
      {"line\nfeed", "1"},
      {"k", "line\nfeed"},
      {"k", "\v"},
      {"k", "\f"},
      {"nul", std::string("a\0b", 3)},
      {"\xff", "\x80"},
  };
  for (const Case& c : cases) {
    // PrintToString escapes control characters and adds quotes, so a failing blank or line feed
    // can be read in the message.
    SCOPED_TRACE(testing::PrintToString(c.key) + " = " +
                 testing::PrintToString(c.value));
    SettingsMap one;
    one.Set(c.key, c.value);
    std::ostringstream out;
    EXPECT_EQ(MirrorSnapshot::FileCanHold(c.key, c.value),
              PlainKVFile::Save(one, out));
  }
}

TEST_F(MirrorSnapshotTest, SavesWhatTheFormatHoldsAndTheRevisionBesideIt) {
  SettingsMap contents;
  contents.Set("kept", "1");
  contents.Set("#comment-like", "2");
  contents.Set("padded", " 3 ");
  contents.Set("two\nlines", "4");
  // Save must set the count, not add to it; starting from 99, adding would give 101.
  std::size_t leftOut = 99;
  ASSERT_TRUE(MirrorSnapshot::Save(path_, contents, 1234, leftOut));
  // Two of four entries are dropped, the padded value and the key with a line feed, yet Save still
  // returns true: leaving entries out is reported through the count, not as a failure.
  EXPECT_EQ(leftOut, 2U);

  SettingsMap loaded;
  std::int64_t revision = 0;
  ASSERT_TRUE(MirrorSnapshot::Load(path_, loaded, revision));
  EXPECT_EQ(EntriesOf(loaded),
            (Entries{{"#comment-like", "2"}, {"kept", "1"}}));
  EXPECT_EQ(revision, 1234);
  // The revision is a file of its own: no key of the contents can clash.
  SettingsMap revisionFile;
  ASSERT_TRUE(PlainKVFile::Load(&revisionFile, path_ + ".revision"));
  EXPECT_EQ(EntriesOf(revisionFile), (Entries{{"revision", "1234"}}));
}

TEST_F(MirrorSnapshotTest, DamagedOrMissingFilesGiveWhatCanBeTrusted) {
  struct Case {
    const char* name;
    const char* contents;      // null: no contents file
    const char* revisionFile;  // null: no revision file
    bool loads;
    std::int64_t revision;
  };
  // A revision that is missing, unreadable, not positive or beyond 64 bits becomes 0 while the
  // contents still load. The reverse does not hold: without contents, a good revision of 7 is not
  // handed out.
  const Case cases[] = {
      {"both", "a = 1\n", "revision = 7\n", true, 7},
      {"no revision file", "a = 1\n", nullptr, true, 0},
      {"revision not a number", "a = 1\n", "revision = seven\n", true, 0},
      {"revision negative", "a = 1\n", "revision = -7\n", true, 0},
      {"revision zero", "a = 1\n", "revision = 0\n", true, 0},
      {"revision too large", "a = 1\n", "revision = 99999999999999999999\n",
       true, 0},
      {"revision under another key", "a = 1\n", "rev = 7\n", true, 0},
      {"no contents file", nullptr, "revision = 7\n", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files go first, or a null would find what the case before it wrote: "no revision file"
    // would read 7 from "both".
    std::remove(path_.c_str());
    std::remove((path_ + ".revision").c_str());
    if (c.contents != nullptr) {
      Write(path_, c.contents);
    }
    if (c.revisionFile != nullptr) {
      Write(path_ + ".revision", c.revisionFile);
    }
    SettingsMap loaded;
    // Load has to empty the map even when it fails. After a success the size is 1, for `a` alone;
    // a surviving `stale` would make it 2.
    loaded.Set("stale", "x");
    // No case expects -1, so the revision must be written on every path, including the failing
    // one.
    std::int64_t revision = -1;
    EXPECT_EQ(MirrorSnapshot::Load(path_, loaded, revision), c.loads);
    EXPECT_EQ(revision, c.revision);
    EXPECT_EQ(loaded.Size(), c.loads ? 1U : 0U);
  }
}

// This pins the order inside Save: contents first, the revision only once they are written. The
// other way round, a failure between the two would leave revision 9 beside older contents.
TEST_F(MirrorSnapshotTest, UnsavedContentsLeaveTheRevisionFileAlone) {
  Write(path_ + ".revision", "revision = 5\n");
  SettingsMap contents;
  contents.Set("a", "1");
  std::size_t leftOut = 0;
  // The contents cannot be written (their path is a directory): the old
  // revision stays, never one newer than the contents on disk.
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  EXPECT_FALSE(MirrorSnapshot::Save(path_, contents, 9, leftOut));
  rmdir(path_.c_str());
  SettingsMap revisionFile;
  // Still 5, not 9, and still readable: the failed Save neither replaced nor truncated this file.
  ASSERT_TRUE(PlainKVFile::Load(&revisionFile, path_ + ".revision"));
  EXPECT_EQ(EntriesOf(revisionFile), (Entries{{"revision", "5"}}));
}

}  // namespace
}  // namespace Settings
}  // namespace ZUV
