// Socket helpers of the lookup service and the command runner.
#pragma once

// Bound AF_UNIX datagram socket at path, mode 0666; -1 on failure (logged).
int unix_listen(const char* path);
// Adds O_NONBLOCK; 0 or -1 (logged).
int set_nonblock(int fd);
// SO_LINGER on with 0 s; 0 or -1 (logged).
int set_options(int fd);
