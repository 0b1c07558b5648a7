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

// A datagram socket bound at path and left behind, as a killed run leaves it.
static void leave_socket_file(const std::string& path) {
  const int s = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
  close(s);
}

TEST(UnixListen, BindsAnOpenDatagramSocketReplacingAnOldSocket) {
  temp_dir dir;
  const std::string path = dir.path + "/namelens.sock";
  leave_socket_file(path);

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

// Paths unix_listen must refuse, leaving whatever stands there untouched and
// no descriptor open.
TEST(UnixListen, RefusedPathsLeaveTheFileSystemAlone) {
  temp_dir dir;
  configs.debug = 0x07;
  struct refused {
    const char* what;
    std::string path;
    std::string line;
  };
  std::string longest = dir.path + "/";
  while (longest.size() < 108) longest += 'x';  // one byte more than fits
  const std::string file = dir.path + "/config";
  std::ofstream(file) << "precious\n";
  const std::string link = dir.path + "/link";
  ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));
  const std::string sub = dir.path + "/subdir";
  ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
  const refused cases[] = {
      {"path of 108 bytes", longest, "socket path [" + longest + "] is longer than 107 bytes"},
      {"regular file", file, "[" + file + "] exists and is not a socket"},
      {"symbolic link to a file", link, "[" + link + "] exists and is not a socket"},
      {"directory", sub, "[" + sub + "] exists and is not a socket"},
      {"missing directory", dir.path + "/no-such-dir/namelens.sock",
       "bind() fail: No such file or directory"},
  };
  for (const auto& c : cases) {
    const int before = open_fd_count();
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, unix_listen(c.path.c_str())) << c.what;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(before, open_fd_count()) << c.what;
    EXPECT_EQ(1, count_of(log, "[ERR]")) << c.what << log;
    EXPECT_EQ(1, count_of(log, c.line)) << c.what << log;
    EXPECT_EQ(0, count_of(log, "bind on [")) << c.what << log;
  }
  // Nothing was cut, replaced or removed.
  std::ifstream in(file);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ("precious", text);
  struct stat st;
  EXPECT_EQ(0, lstat(link.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(0, stat(sub.c_str(), &st));
  EXPECT_EQ(-1, stat(longest.substr(0, 107).c_str(), &st));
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
