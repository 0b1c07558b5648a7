// Dotted text of IPv4 addresses for log lines and commands: the shared
// buffer `ipbuf` of the main thread, and the same formatting into a buffer
// of the caller's (a line that shows two addresses, or any other thread).
#pragma once

// One IPv4 address in dotted form; lasts until the next use. Main thread only.
extern char ipbuf[16];

// Formats a 4-byte network-order address into ipbuf and returns ipbuf.
const char* ipbuf_format(const void* addr);
// Formats a 4-byte network-order address into buf (16 bytes) and returns
// buf; "" when it cannot be formatted. Any thread.
const char* ip_format(const void* addr, char buf[16]);
