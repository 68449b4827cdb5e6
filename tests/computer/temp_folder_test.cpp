// Temporary folders for the pictures helpers write.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "nrv/computer/temp_folder.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv {
namespace {

namespace fs = std::filesystem;

class TempFolderTest : public ::testing::Test {
 protected:
  test::TempDir tmp_;
  test::ScopedEnv env_{"TMPDIR", tmp_.path().c_str()};
};

TEST_F(TempFolderTest, NamesFoldersByPrefixProcessCounterAndNanoseconds) {
  std::set<std::string> names;
  std::uint64_t last_counter = 0;
  for (std::string_view prefix :
       {kShotFolderPrefix, kClipFolderPrefix, kPageFolderPrefix, kShotFolderPrefix}) {
    auto path = unique_temp_path(prefix);
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(path->parent_path(), tmp_.path());
    std::string name = path->filename().string();
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(name, parts, std::regex(R"((nrv-[a-z]+-)(\d+)-(\d+)-(\d+))")))
        << name;
    EXPECT_EQ(parts[1].str(), prefix);
    EXPECT_EQ(parts[2].str(), std::to_string(getpid()));
    std::uint64_t counter = std::stoull(parts[3].str());
    if (!names.empty()) {
      EXPECT_GT(counter, last_counter);  // one counter for every prefix
    }
    last_counter = counter;
    EXPECT_LT(std::stoull(parts[4].str()), 1'000'000'000u);
    EXPECT_TRUE(names.insert(name).second);

    struct stat info {};
    ASSERT_EQ(stat(path->c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    fs::remove(*path);
  }
}

TEST_F(TempFolderTest, FolderThatCannotBeMadeIsAnError) {
  test::ScopedEnv missing{"TMPDIR", (tmp_.path() / "missing").c_str()};
  auto path = unique_temp_path(kShotFolderPrefix);
  ASSERT_FALSE(path.has_value());
  EXPECT_FALSE(path.error().empty());
  auto folder = TempFolder::create(kClipFolderPrefix);
  EXPECT_FALSE(folder.has_value());
}

TEST_F(TempFolderTest, ReleasingRemovesTheFolderWithItsContents) {
  fs::path kept;
  {
    auto folder = TempFolder::create(kPageFolderPrefix);
    ASSERT_TRUE(folder.has_value()) << folder.error();
    kept = folder->path();
    test::write_file(kept / "page.png", "bytes");
    fs::create_directories(kept / "inner" / "deeper");
    test::write_file(kept / "inner" / "deeper" / "x", "y");
    // A link inside is removed, not followed.
    test::write_file(tmp_ / "outside", "keep me");
    fs::create_symlink(tmp_ / "outside", kept / "link");

    TempFolder moved = std::move(*folder);
    EXPECT_TRUE(folder->path().empty());
    EXPECT_EQ(moved.path(), kept);
    EXPECT_TRUE(fs::exists(kept));
  }
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_EQ(test::read_file(tmp_ / "outside"), "keep me");

  auto folder = TempFolder::create(kShotFolderPrefix);
  ASSERT_TRUE(folder.has_value());
  kept = folder->path();
  folder->release();
  EXPECT_FALSE(fs::exists(kept));
  folder->release();  // twice is harmless

  // A folder already gone is no error.
  auto gone = TempFolder::create(kShotFolderPrefix);
  ASSERT_TRUE(gone.has_value());
  fs::remove(gone->path());
}

TEST_F(TempFolderTest, MoveAssignmentReleasesTheOldFolder) {
  auto first = TempFolder::create(kShotFolderPrefix);
  auto second = TempFolder::create(kShotFolderPrefix);
  ASSERT_TRUE(first && second);
  fs::path first_path = first->path(), second_path = second->path();
  *first = std::move(*second);
  EXPECT_FALSE(fs::exists(first_path));
  EXPECT_EQ(first->path(), second_path);
  EXPECT_TRUE(fs::exists(second_path));
}

}  // namespace
}  // namespace nrv
