// The lookup folder's state: set-up and teardown.
#include "lookup/lookup.h"

#include "lookup/packet.h"
#include "lookup/server_cb.h"

void lookup_init(namelens_context* ctx) {
  ctx->idle_packets = packets_alloc();
  ctx->busy_packets = packets_alloc();
}

void lookup_free(namelens_context* ctx) {
  packets_free(ctx->idle_packets, 1);
  ctx->idle_packets = nullptr;
  packets_free(ctx->busy_packets, 1);
  ctx->busy_packets = nullptr;
  reply_drops_free(ctx->dropped_replies);
  ctx->dropped_replies = nullptr;
}
