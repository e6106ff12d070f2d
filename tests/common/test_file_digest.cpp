/*
 * Compares the file digest functions with sha256_hex over the same bytes, and expects nullopt
 * wherever they refuse. The fixture writes small files into a temporary folder, and each test then
 * hashes them by path or by name under an open folder descriptor. The braces after the path hold
 * the size bound and, optionally, a flag that refuses a file with a second hard link.
 */
#include "common/file_digest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/sha256.h"
#include "../temp_folder.h"

namespace vexlo {
namespace {

namespace fs = std::filesystem;

class FileDigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = folder_.path();
  }
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    // The unnamed stream is destroyed at the end of this statement, so the bytes are flushed and
    // the file closed before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  vexlo::testing::TempFolder folder_;
  fs::path dir_;
};

TEST_F(FileDigestTest, HashesARegularFileWithinItsBound) {
  const std::string bytes(3 << 19, 'x');  // more than one read block
  const fs::path path = write("a.bin", bytes);
  EXPECT_EQ(bounded_file_sha256(path, {bytes.size()}), sha256_hex(bytes));
  EXPECT_EQ(bounded_file_sha256(write("empty", ""), {0}), sha256_hex(""));
  // The bound is inclusive: a file of exactly that size passes, one byte more is refused.
  EXPECT_EQ(bounded_file_sha256(path, {bytes.size() - 1}), std::nullopt);
}

TEST_F(FileDigestTest, RefusesWhatIsNotAPlainFileOfItsOwn) {
  const fs::path target = write("target", "content");
  fs::create_symlink(target, dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_hard_link(target, dir_ / "second");
  // A FIFO with no writer would block an ordinary open for ever.
  for (const char* name : {"link", "fifo", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(bounded_file_sha256(dir_ / name, {1024}), std::nullopt);
  }
  EXPECT_EQ(bounded_file_sha256(dir_ / "second", {1024}), sha256_hex("content"));
  // target and second are two names for one inode, so its link count is 2.
  EXPECT_EQ(bounded_file_sha256(dir_ / "second", {1024, true}), std::nullopt);
  EXPECT_EQ(bounded_file_sha256(dir_, {1 << 20}), std::nullopt);
}

TEST_F(FileDigestTest, NamesRelativeToAnOpenFolderNotTheWorkingOne) {
  write("inside", "folder bytes");
  const OwnedFd folder(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(folder.get(), 0);
  EXPECT_EQ(bounded_file_sha256_at(folder.get(), "inside", {64, true}), sha256_hex("folder bytes"));
  fs::create_symlink(dir_ / "inside", dir_ / "alias");
  EXPECT_EQ(bounded_file_sha256_at(folder.get(), "alias", {64}), std::nullopt);
  // A bad descriptor must not fall back to the working folder.
  EXPECT_EQ(bounded_file_sha256_at(-1, "inside", {64}), std::nullopt);
}

}  // namespace
}  // namespace vexlo
