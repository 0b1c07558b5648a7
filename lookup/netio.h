// Socket helpers of the lookup service and the command runner: the bound
// Unix datagram socket that local programs send lookup requests to, the
// switch to non-blocking mode, and a zero linger time.
#pragma once

// Removes whatever file is at path, then returns an AF_UNIX datagram socket
// bound there (close-on-exec, file mode 0666, a path longer than 107 bytes
// is cut). -1 on failure (logged); no descriptor is left open then.
int unix_listen(const char* path);
// Adds O_NONBLOCK; 0 or -1 (logged). Stateless, any thread.
int set_nonblock(int fd);
// SO_LINGER on with 0 s, so a close discards unsent data; 0 or -1 (logged).
int set_options(int fd);
