// Socket helpers: the bound lookup socket and the descriptor options.
#include "test_util.h"
#include "lookup/netio.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/configs.h"

namespace {

using test_util::count_of;
using test_util::temp_dir;


int open_fd_count() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}


}  // namespace

TEST(UnixListen, BindsAnOpenDatagramSocketReplacingAnOldFile) {
  temp_dir dir;
  const std::string path = dir.path + "/namelens.sock";
  std::ofstream(path) << "left over\n";  // a stale file at the path goes away

  configs.debug = 0x07;
  testing::internal::CaptureStderr();
  const int fd = unix_listen(path.c_str());
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_GE(fd, 0) << log;
  EXPECT_EQ(1, count_of(log, "bind on [" + path + "]")) << log;

  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(0666u, st.st_mode & 0777);

  int type = 0;
  socklen_t len = sizeof type;
  ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len));
  EXPECT_EQ(SOCK_DGRAM, type);
  // Commands the daemon starts must not inherit the socket.
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

  // It really receives at that path.
  const int c = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(3, sendto(c, "abc", 3, 0, reinterpret_cast<sockaddr*>(&a), sizeof a));
  char buf[8];
  EXPECT_EQ(3, recv(fd, buf, sizeof buf, MSG_DONTWAIT));
  close(c);
  close(fd);
}

TEST(UnixListen, PathLongerThan107BytesIsCut) {
  temp_dir dir;
  std::string path = dir.path + "/";
  while (path.size() < 120) path += 'x';
  const std::string cut = path.substr(0, 107);
  const int fd = unix_listen(path.c_str());
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(0, stat(cut.c_str(), &st)) << cut;
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(0666u, st.st_mode & 0777);
  close(fd);
}

TEST(UnixListen, MissingDirectoryFailsWithoutLeakingTheSocket) {
  temp_dir dir;
  const std::string path = dir.path + "/no-such-dir/namelens.sock";
  configs.debug = 0x07;
  const int before = open_fd_count();
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, unix_listen(path.c_str()));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(before, open_fd_count());
  EXPECT_EQ(1, count_of(log, "[ERR]")) << log;
  EXPECT_EQ(1, count_of(log, "bind() fail: No such file or directory")) << log;
  EXPECT_EQ(0, count_of(log, "bind on [")) << log;
}

TEST(SocketOptions, NonblockAndLingerOnGoodAndBadDescriptors) {
  configs.debug = 0x07;
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, sv));
  const int flags = fcntl(sv[0], F_GETFL);
  EXPECT_EQ(0, set_nonblock(sv[0]));
  EXPECT_EQ(flags | O_NONBLOCK, fcntl(sv[0], F_GETFL));  // other flags kept

  EXPECT_EQ(0, set_options(sv[1]));
  linger lg{};
  socklen_t len = sizeof lg;
  ASSERT_EQ(0, getsockopt(sv[1], SOL_SOCKET, SO_LINGER, &lg, &len));
  EXPECT_EQ(1, lg.l_onoff);
  EXPECT_EQ(0, lg.l_linger);

  // No such descriptor: both fail and say why.
  close(sv[0]);
  close(sv[1]);
  const int dead = -1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, set_nonblock(dead));
  EXPECT_EQ(-1, set_options(dead));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, count_of(log, "fcntl() failed: Bad file descriptor")) << log;
  EXPECT_EQ(1, count_of(log, "SO_LINGER: Bad file descriptor")) << log;

  // Not a socket: SO_LINGER cannot be set on a pipe.
  int pfd[2];
  ASSERT_EQ(0, pipe(pfd));
  EXPECT_EQ(0, set_nonblock(pfd[0]));
  EXPECT_TRUE(fcntl(pfd[0], F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(-1, set_options(pfd[0]));
  close(pfd[0]);
  close(pfd[1]);
}
