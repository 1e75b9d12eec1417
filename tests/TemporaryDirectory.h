// For tests that save to real files: a temporary directory removed with
// what it holds, a fixture base that gives each test one of its own, the
// bytes of a file read and written whole, and whether a directory's file
// system offers unnamed files (O_TMPFILE), so that a test of both forms of
// a save's pending file can tell which it can show on this machine.
#ifndef ZUV_SETTINGS_TESTS_TEMPORARY_DIRECTORY_H
#define ZUV_SETTINGS_TESTS_TEMPORARY_DIRECTORY_H

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ios>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace ZUV {
namespace Settings {
namespace Testing {

// The whole content of the file at `path`, or nullopt when it cannot be
// opened.
inline std::optional<std::string> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios_base::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Makes the file at `path` hold exactly `bytes`; a fatal failure when it
// cannot be written.
inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios_base::binary | std::ios_base::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// Whether the file system of `directory` offers unnamed files (O_TMPFILE).
inline bool UnnamedFilesIn(const std::string& directory) {
#ifdef O_TMPFILE
  const int fd =
      ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
#else
  static_cast<void>(directory);
#endif
  return false;
}

// A fresh directory made with mkdtemp under the system's temporary
// directory, with a name that begins with `prefix`, and removed with all it
// holds when this object goes. Valid() is false when it could not be made.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(const std::string& prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX"))
            .string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~TemporaryDirectory() {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  bool Valid() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }
  // The path of `name` in the directory (not created).
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A fresh TemporaryDirectory for each test: `dir_` is its path and `path_`
// that of the file `fileName` in it (not created); a fatal failure in SetUp
// when it cannot be made. `Base` is the GoogleTest fixture it builds on:
// ::testing::Test, or a TestWithParam for parameterised suites.
template <typename Base = ::testing::Test>
class TemporaryDirectoryTest : public Base {
 protected:
  TemporaryDirectoryTest(std::string prefix, std::string fileName)
      : prefix_(std::move(prefix)), fileName_(std::move(fileName)) {}

  void SetUp() override {
    directory_.emplace(prefix_);
    ASSERT_TRUE(directory_->Valid()) << "mkdtemp failed for " << prefix_;
    dir_ = directory_->Path();
    path_ = directory_->File(fileName_);
  }
  void TearDown() override { directory_.reset(); }

  // The names in `directory` (the test directory by default), sorted, so
  // that a temporary file left behind shows.
  std::vector<std::string> Listing(const std::string& directory = "") const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(
             directory.empty() ? dir_ : directory)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
  std::string path_;

 private:
  std::string prefix_;
  std::string fileName_;
  std::optional<TemporaryDirectory> directory_;
};

}  // namespace Testing
}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_TESTS_TEMPORARY_DIRECTORY_H
