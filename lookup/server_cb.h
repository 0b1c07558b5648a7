// The lookup service: a request is 8 bytes (client address, answer address,
// both network order); the reply repeats them, then the name and a zero
// byte. Requests and replies travel in pooled packets of the context.
#pragma once

#include <ev.h>

void cb_server_read(struct ev_loop* l, ev_io* w, int revents);
void cb_server_write(struct ev_loop* l, ev_io* w, int revents);
