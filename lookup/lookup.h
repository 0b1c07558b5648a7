// The lookup folder's process-wide state and the pair of functions with
// which the main module sets it up and tears it down. Main thread only:
// the lookup socket's watchers run on the main loop.
//
// All of it is in the context record (core/context.h): `server_io` (the
// lookup socket's read watcher, started by the main module once the socket
// is bound), `idle_packets` and `busy_packets` (the packet pool,
// packet.cpp and server_cb.cpp) and `dropped_replies` (server_cb.cpp: the
// replies dropped per peer, not yet reported).
#pragma once

#include "core/context.h"

// Creates both packet queues; leaves server_io alone. GLib's allocator ends
// the process when memory runs out here.
void lookup_init(namelens_context* ctx);
// Frees both queues with every packet (their watchers stopped on `loop`),
// then reports and frees the dropped replies' counts. Leaves server_io
// alone: the socket is closed by the end of the process.
void lookup_free(namelens_context* ctx);
