/*
 * Pins how failures are worded: an errno becomes a Windows error number, that number becomes
 * Windows' English text, and the file exceptions put the text after the quoted path.
 */
#include "platform/win_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/errors.h"

namespace platform {
namespace {

TEST(WinErrorTest, MapsErrno) {
  struct Case {
    int err;
    int win_error;
  } cases[] = {
      {ENOENT, 2},  {ENOTDIR, 3},  {EACCES, 5}, {EPERM, 5},   {EISDIR, 5},
      {EMFILE, 4},  {EROFS, 19},   {EBUSY, 32}, {EEXIST, 80}, {ENOSPC, 112},
      {EDQUOT, 112}, {ENAMETOOLONG, 206},
  };
  // Several errno values share a number, as EACCES, EPERM and EISDIR all give 5, so the errno is
  // streamed to tell which case failed.
  for (const Case& c : cases) {
    EXPECT_EQ(WinErrorFromErrno(c.err), c.win_error) << c.err;
  }
  // ECONNREFUSED is passed through unchanged, so a result may still be an errno.
  EXPECT_EQ(WinErrorFromErrno(ECONNREFUSED), ECONNREFUSED);
}

TEST(WinErrorTest, TextsLoseTheFinalFullStop) {
  EXPECT_EQ(WinErrorText(2), "The system cannot find the file specified");
  EXPECT_EQ(WinErrorText(3), "The system cannot find the path specified");
  EXPECT_EQ(WinErrorText(5), "Access is denied");
  EXPECT_EQ(WinErrorText(32),
            "The process cannot access the file because it is being used by "
            "another process");
  EXPECT_EQ(WinErrorText(80), "The file exists");
  EXPECT_EQ(WinErrorText(112), "There is not enough space on the disk");
  EXPECT_EQ(WinErrorText(123),
            "The filename, directory name, or volume label syntax is incorrect");
  EXPECT_EQ(WinErrorText(183), "Cannot create a file when that file already exists");
  // For such a passed-through errno the text comes from strerror.
  EXPECT_EQ(WinErrorText(ECONNREFUSED), std::strerror(ECONNREFUSED));
}

TEST(ErrorsTest, Messages) {
  EXPECT_STREQ(IoError(3).what(), "I/O error 3");
  EXPECT_EQ(IoError(3).code(), 3);
  // The literal is split after \xED because a hex escape would also swallow the "d" of "do";
  // what() must keep that byte unchanged.
  EXPECT_STREQ(FileOpenError("D:\\Conclu\xED" "do.xml", 32).what(),
               "Cannot open file \"D:\\Conclu\xED" "do.xml\". The process cannot access "
               "the file because it is being used by another process");
  EXPECT_STREQ(FileCreateError("D:\\x\\a.dwl", 3).what(),
               "Cannot create file \"D:\\x\\a.dwl\". The system cannot find the path "
               "specified");
  EXPECT_STREQ(FileCreateError("D:\\x", 3).KindName(), "FileCreateError");
}

}  // namespace
}  // namespace platform
