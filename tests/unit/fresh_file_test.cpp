/*
 * Plants one kind of directory entry at the target name, calls create_fresh_file, and checks that
 * a new regular file stands there or that the call failed with the expected errno. A second
 * scratch directory holds a file that planted symlinks point to, and it must come through
 * unchanged in each case. The log tells replaced entries apart: a plain old file goes silently, a
 * symlink, FIFO or socket with a warning.
 */
#include "capture/fresh_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <android-base/unique_fd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

struct planted_case {
  const char* what;
  // Returns the result of its last system call, so a nonzero value leaves errno set for the
  // message of the ASSERT.
  std::function<int(const std::string& path, const std::string& outside)> plant;  // 0 when done
  bool warned;   // the WARNING record
  int error;     // 0: the file is created
};

TEST(FreshFileTest, WhateverStandsAtTheNameIsReplacedNeverFollowed) {
  const planted_case cases[] = {
      {"nothing", [](const std::string&, const std::string&) { return 0; }, false, 0},
      {"the previous file of the same name",
       [](const std::string& p, const std::string&) {
         // Longer than "new\n" and given mode 0600, so reusing the old file would show in the
         // content or in the mode, which must be 0640.
         write_file(p, "an older, longer file of that name\n");
         return chmod(p.c_str(), 0600);
       },
       false, 0},
      {"a symlink to a file outside",
       [](const std::string& p, const std::string& o) { return symlink(o.c_str(), p.c_str()); }, true,
       0},
      {"a dangling symlink",
       [](const std::string& p, const std::string& o) {
         // Opening through this link with O_CREAT would create the missing target, which is what
         // the later check for ".created" looks for.
         return symlink((o + ".created").c_str(), p.c_str());
       },
       true, 0},
      {"a FIFO", [](const std::string& p, const std::string&) { return mkfifo(p.c_str(), 0600); },
       true, 0},
      {"a socket",
       [](const std::string& p, const std::string&) { return mknod(p.c_str(), S_IFSOCK | 0600, 0); },
       true, 0},
      {"a directory",
       [](const std::string& p, const std::string&) { return mkdir(p.c_str(), 0700); }, false,
       EISDIR},
  };
  const mode_t old_mask = umask(0133);
  for (const planted_case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    ScratchDir elsewhere;
    LogCapture log;
    const std::string outside = elsewhere.file("target");
    write_file(outside, "outside");
    const std::string path = dir.file("crashinfo_modem_2024-03-05_14-07-09.txt");
    ASSERT_EQ(c.plant(path, outside), 0) << strerror(errno);
    android::base::unique_fd dir_fd(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Cleared so that the value compared below comes from the call and not from the setup.
    errno = 0;
    android::base::unique_fd fd(
        create_fresh_file(dir_fd.get(), "crashinfo_modem_2024-03-05_14-07-09.txt", 0740, path));
    if (c.error != 0) {
      EXPECT_EQ(fd.get(), -1);
      EXPECT_EQ(errno, c.error);
    } else {
      ASSERT_GE(fd.get(), 0);
      ASSERT_EQ(write(fd.get(), "new\n", 4), 4);
      struct stat st;
      // lstat, because stat would follow a symlink left in place and report its regular target.
      ASSERT_EQ(lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0640u);  // the file's own mode, whatever stood there
      EXPECT_EQ(read_file(path), "new\n");
    }
    EXPECT_EQ(read_file(outside), "outside");
    EXPECT_FALSE(file_exists(outside + ".created"));
    if (c.warned) {
      EXPECT_THAT(log.messages(), ElementsAre("removed a foreign entry: " + path));
      EXPECT_EQ(log.records()[0].severity, android::base::WARNING);
    } else {
      EXPECT_THAT(log.messages(), IsEmpty());
    }
  }
  umask(old_mask);
}

}  // namespace
