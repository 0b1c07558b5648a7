// Socket helpers of the lookup service and the command runner: the bound
// Unix datagram socket that local programs send lookup requests to, the
// switch to non-blocking mode, and a zero linger time. Each returns 0 (or
// the descriptor) on success and -1 on failure, as every descriptor helper
// of the project does (core/owned.h), and logs its own failure at ERR.
#pragma once

// Returns an AF_UNIX datagram socket bound at path (close-on-exec, file mode
// 0666), replacing a socket file left there by an earlier run. -1 (logged)
// for a path longer than 107 bytes, for a path where something other than a
// socket stands (it is left alone), or when the bind fails; no descriptor is
// left open then.
int unix_listen(const char* path);
// Adds O_NONBLOCK; 0 or -1 (logged). Stateless, any thread.
int set_nonblock(int fd);
// SO_LINGER on with 0 s, so a close discards unsent data; 0 or -1 (logged).
int set_options(int fd);
