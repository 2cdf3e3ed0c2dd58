// qvx's input file owner: what it refuses, and that a refusal leaves no
// descriptor open behind it.
#include "tools/qvx/files.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tools/qvx/errors.h"

namespace {

// open_descriptors counts this process's open file descriptors.
int open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

TEST(InputFile, RefusesADirectoryAndClosesWhatItOpened) {
  char pattern[] = "/tmp/qvx-files-test-XXXXXX";
  const char* dir = mkdtemp(pattern);
  ASSERT_NE(dir, nullptr);
  const int before = open_descriptors();
  for (int attempt = 0; attempt < 3; ++attempt) {
    try {
      const qvx::InputFile in(dir);
      FAIL() << "a directory was taken as an input file";
    } catch (const qvx::Error& e) {
      EXPECT_EQ(e.exit(), qvx::Exit::kUnreadableInput);
      EXPECT_EQ(std::string(e.what()), std::string("cannot read ") + dir + ": not a regular file");
    }
  }
  EXPECT_EQ(open_descriptors(), before);
  rmdir(dir);
}

}  // namespace
