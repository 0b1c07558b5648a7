// The domain and answer cache: records, their release routines, the two
// expiry timers of each domain, and the lookup by (client, answer address).
#define LOG_MODULE "dnsdata"

#include "cache/dnsdata.h"

#include <unistd.h>

#include <cstring>

#include "core/alloc.h"
#include "core/container_of.h"
#include "core/context.h"
#include "core/ipbuf.h"
#include "core/keyed_hash.h"
#include "core/log.h"

namespace {

// Releases a domain that never reached domain_table: its name is not set
// yet, so the release lines of domain_free would have nothing to show.
void domain_discard(domain* d) {
  g_hash_table_destroy(d->ans_table);
  g_hash_table_destroy(d->query_table);
  LOG(LV_DEBUG, "---%p", static_cast<void*>(d));
  g_free(d);
}

// One address of a domain being forgotten leaves the global ans_table,
// which releases the ans.
void foreach_forget_ans(gpointer, gpointer value, gpointer) {
  auto* a = static_cast<ans*>(value);
  if (g_hash_table_remove(namelens.ans_table, &a->addr)) LOG(LV_DEBUG, "removed");
}

// Takes a domain out of the list of every cached domain, moving any walk
// that stands on it on to the next older one. A domain that never reached
// domain_table is in no list.
void domain_unlink(domain* d) {
  if (!d->newer && !d->older && namelens.newest_domain != d) return;
  for (domain_walk* w = namelens.domain_walks; w; w = w->next)
    if (w->at == d) w->at = d->older;
  if (d->newer)
    d->newer->older = d->older;
  else
    namelens.newest_domain = d->older;
  if (d->older) d->older->newer = d->newer;
  d->newer = d->older = nullptr;
}

void domain_link(domain* d) {
  d->newer = nullptr;
  d->older = namelens.newest_domain;
  if (d->older) d->older->newer = d;
  namelens.newest_domain = d;
}

void cb_pass_slice(struct ev_loop* l, ev_check* w, int revents) {
  (void)revents;
  domain_pass* p = CONTAINER_OF(w, domain_pass, slice);
  const ev_tstamp until = ev_time() + DOMAIN_PASS_SLICE_SECONDS;
  unsigned visited = 0;
  while (domain* d = domain_walk_next(&p->walk)) {
    p->visit(p, d);
    // The clock is read every few visits: a visit costs well under a
    // microsecond, a clock read a fair share of that.
    if ((++visited & 31u) == 0 && ev_time() >= until) return;
  }
  ev_check_stop(l, &p->slice);
  ev_idle_stop(l, &p->awake);
  // Last: done may start the pass again.
  if (p->done) p->done(p);
}

}  // namespace

void domain_walk_begin(domain_walk* w) {
  if (!w->active) {
    w->next = namelens.domain_walks;
    namelens.domain_walks = w;
    w->active = true;
  }
  w->at = namelens.newest_domain;
}

domain* domain_walk_next(domain_walk* w) {
  if (!w->active) return nullptr;
  domain* d = w->at;
  if (!d) {
    domain_walk_end(w);
    return nullptr;
  }
  w->at = d->older;
  return d;
}

void domain_walk_end(domain_walk* w) {
  if (!w->active) return;
  for (domain_walk** link = &namelens.domain_walks; *link; link = &(*link)->next) {
    if (*link == w) {
      *link = w->next;
      break;
    }
  }
  w->active = false;
  w->at = nullptr;
  w->next = nullptr;
}

void domain_pass_start(domain_pass* p, void (*visit)(domain_pass*, domain*),
                       void (*done)(domain_pass*)) {
  p->visit = visit;
  p->done = done;
  domain_walk_begin(&p->walk);
  if (!ev_is_active(&p->slice)) {
    ev_check_init(&p->slice, cb_pass_slice);
    ev_check_start(loop, &p->slice);
  }
  if (!ev_is_active(&p->awake)) {
    ev_idle_init(&p->awake, [](struct ev_loop*, ev_idle*, int) {});
    ev_idle_start(loop, &p->awake);
  }
}

void domain_pass_cancel(domain_pass* p) {
  domain_walk_end(&p->walk);
  if (loop) {
    if (ev_is_active(&p->slice)) ev_check_stop(loop, &p->slice);
    if (ev_is_active(&p->awake)) ev_idle_stop(loop, &p->awake);
  }
}

bool domain_pass_running(const domain_pass* p) { return p->walk.active; }

devsniff* devsniff_alloc() {
  // Zeroed: no name, no handle, watcher inactive with no callback yet.
  auto* s = g_try_new0(devsniff, 1);
  if (!s) return nullptr;
  s->io.fd = -1;
  s->sock = -1;
  s->window.fd = -1;
  LOG(LV_DEBUG, "+++%p", static_cast<void*>(s));
  return s;
}

void devsniff_free(devsniff* s) {
  // -1 means the capture was never set up (descriptor 0 is standard input,
  // never a capture); a watcher of another thread's loop has been stopped
  // by its owner before this call.
  if (s->io.fd > 0 && ev_is_active(&s->io)) ev_io_stop(loop, &s->io);
  if (s->window.fd > 0) {
    if (ev_is_active(&s->window)) ev_io_stop(loop, &s->window);
    close(s->window.fd);
  }
  if (s->sock >= 0) close(s->sock);
  if (s->handle) pcap_close(s->handle);
  if (s->name) g_free(s->name);
  LOG(LV_DEBUG, "---%p", static_cast<void*>(s));
  g_free(s);
}

ans* ans_alloc() {
  auto* a = g_try_new0(ans, 1);
  if (!a) return nullptr;
  LOG(LV_DEBUG, "+++%p", static_cast<void*>(a));
  return a;
}

void ans_print(const ans* a) {
  LOG(LV_DEBUG, "ans IP => domain: %s => %s%s", ipbuf_format(&a->addr), a->domain->name,
      (a->domain->flags & DOMAIN_SSL) ? "(SSL)" : "");
}

void ans_free(ans* a) {
  ans_print(a);
  LOG(LV_DEBUG, "---%p", static_cast<void*>(a));
  g_free(a);
}

domain* domain_alloc() {
  auto* d = g_try_new0(domain, 1);
  if (!d) return nullptr;
  LOG(LV_DEBUG, "+++%p", static_cast<void*>(d));
  return d;
}

domain* domain_init(domain* d) {
  ev_timer_init(&d->countdown, cb_domain_countdown, 0., DOMAIN_COUNTDOWN);
  // The repeat comes from the answer's TTL, known only at creation.
  ev_init(&d->ttl, cb_domain_ttl);
  d->flags = 0;
  // The ans records belong to the global ans_table: no destroy functions.
  // Answer addresses are chosen by whoever runs the authoritative server,
  // and client addresses by the clients: both hashes are keyed.
  d->ans_table = g_hash_table_new(keyed_addr_hash, g_int_equal);
  // Keys are addresses held in the pointer (query_key): nothing to free, and
  // no equality function, which lets GLib compare them inline.
  d->query_table = g_hash_table_new_full(keyed_direct_hash, nullptr, nullptr, g_free);
  return d;
}

void domain_free(domain* d) {
  domain_unlink(d);
  if (ev_is_active(&d->ttl)) {
    LOG(LV_DEBUG, "TTL ramain %f", ev_timer_remaining(loop, &d->ttl));
    ev_timer_stop(loop, &d->ttl);
  }
  if (ev_is_active(&d->countdown)) {
    LOG(LV_DEBUG, "countdown ramain %f", ev_timer_remaining(loop, &d->countdown));
    ev_timer_stop(loop, &d->countdown);
  }
  LOG(LV_DEBUG, "domain->name = %s", d->name);
  g_free(d->name);
  g_hash_table_destroy(d->ans_table);
  g_hash_table_destroy(d->query_table);
  LOG(LV_DEBUG, "---%p", static_cast<void*>(d));
  g_free(d);
}

void clear_domain(domain* d) {
  // Each removal frees an ans that is still a key of d->ans_table. That is
  // safe because the walk only hands the stored pointers over and never
  // dereferences them, d->ans_table itself is not changed (no destroy
  // functions), and it is destroyed, not read, by domain_free below. The ans
  // is read only to find its global entry, before that entry frees it.
  g_hash_table_foreach(d->ans_table, foreach_forget_ans, nullptr);
  // Addresses first: releasing an ans prints its domain's name.
  g_hash_table_remove(namelens.domain_table, d->name);
}

void cb_domain_countdown(struct ev_loop* l, ev_timer* w, int revents) {
  LOG_TRACE(0, revents);
  ev_timer_stop(l, w);
  clear_domain(CONTAINER_OF(w, domain, countdown));
}

void cb_domain_ttl(struct ev_loop* l, ev_timer* w, int revents) {
  LOG_TRACE(0, revents);
  ev_timer_stop(l, w);
  domain* d = CONTAINER_OF(w, domain, ttl);
  // A domain without a TLS sighting is removed by its countdown alone.
  if (ev_is_active(&d->countdown)) return;
  clear_domain(d);
}

domain* domain_create(const char* name, uint32_t answer_ttl) {
  // A second record under one name would replace the first in domain_table
  // and free it while its addresses and the table key still point into it.
  if (auto* existing = static_cast<domain*>(g_hash_table_lookup(namelens.domain_table, name)))
    return existing;

  domain* d = domain_alloc();
  if (!d) return nullptr;
  domain_init(d);
  const uint32_t repeat = answer_ttl < DOMAIN_MIN_TTL ? DOMAIN_MIN_TTL : answer_ttl;
  ev_timer_set(&d->ttl, 0., static_cast<ev_tstamp>(repeat));
  d->name = try_strdup(name);
  if (!d->name) {
    domain_discard(d);
    return nullptr;
  }
  g_hash_table_insert(namelens.domain_table, d->name, d);
  domain_link(d);
  ev_timer_again(loop, &d->countdown);
  ev_timer_again(loop, &d->ttl);
  return d;
}

void domain_mark_ssl(domain* d) {
  d->flags |= DOMAIN_SSL;
  ev_timer_stop(loop, &d->countdown);
  // Armed for its full repeat from now, whether it was running or not.
  ev_timer_again(loop, &d->ttl);
}

domain* domain_query(const void* src, const void* dst, const char** name_out) {
  // The addresses may sit at any offset of a frame or a request datagram.
  uint32_t client;
  uint32_t server;
  memcpy(&client, src, sizeof client);
  memcpy(&server, dst, sizeof server);

  LOG(LV_INFO, "query srcIP = %s", ipbuf_format(&client));
  LOG(LV_INFO, "query dstIP = %s", ipbuf_format(&server));

  auto* a = static_cast<ans*>(g_hash_table_lookup(namelens.ans_table, &server));
  if (!a) {
    LOG(LV_NOTICE, "search ans:%s failed", ipbuf_format(&server));
    return nullptr;
  }
  domain* d = a->domain;
  const auto* asked =
      static_cast<const char*>(g_hash_table_lookup(d->query_table, query_key(client)));
  const char* answer = asked ? asked : d->name;
  if (name_out) *name_out = answer;

  char serverbuf[16];
  LOG(LV_INFO, "[%s]found ans:%s, answer domain = %s", ipbuf_format(&client),
      ip_format(&server, serverbuf), answer);
  return d;
}
