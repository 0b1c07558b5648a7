// The query log's two threads, its record queue and its records.
//
// Order of publication: the log thread starts its SIGUSR1 watcher before it
// publishes db_queue (the main thread sends SIGUSR1 only when db_queue
// exists), and it passes SIGUSR2 on only once the writer has started its
// SIGUSR2 watcher (writer_ready). An unwatched SIGUSR1 or SIGUSR2 would end
// the whole process.
#define LOG_MODULE "dblog"

#include "querylog/dblog.h"

#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/context.h"
#include "core/ipbuf.h"
#include "core/log.h"
#include "querylog/dblog_internal.h"

GQueue* db_queue = nullptr;
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
struct ev_loop* thread_loop = nullptr;
struct ev_loop* log_loop = nullptr;
pthread_t mysql_thread;
ev_async async_watcher;

namespace dblog {

std::atomic<uint64_t> dropped_offline{0};
std::atomic<uint64_t> written{0};
std::atomic<uint64_t> refused{0};
std::atomic<uint64_t> questions_skipped{0};
std::atomic<bool> link_up{false};
std::atomic<bool> stopping{false};

double monotonic_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

namespace {

// Set by the exit path before it looks at db_queue; the log thread tests it
// under `lock` right before it would publish db_queue, so a stop that comes
// while it is still connecting ends it as well.
std::atomic<bool> stop_requested{false};
std::atomic<bool> db_failed{false};

// The set-up's verdict for start-up (dblog_wait_ready), under `lock`: 0
// while the database is being opened, 1 once records flow, -1 when the
// set-up failed or was stopped.
pthread_cond_t setup_done = PTHREAD_COND_INITIALIZER;
int setup_verdict = 0;
// Called on the log thread once the verdict is in (dblog_set_ready_hook).
std::atomic<void (*)()> ready_hook{nullptr};

// `lock` is held.
void publish_verdict_locked(int verdict) {
  setup_verdict = verdict;
  pthread_cond_broadcast(&setup_done);
  if (void (*hook)() = ready_hook.load()) hook();
}

void publish_verdict(int verdict) {
  pthread_mutex_lock(&lock);
  publish_verdict_locked(verdict);
  pthread_mutex_unlock(&lock);
}

// The loop producers wake, published under `lock` by the writer once
// async_watcher is started and withdrawn under `lock` before log_loop is
// destroyed, so that no producer ever sends to a dead loop.
struct ev_loop* wake_loop = nullptr;

// Guarded by `lock`: records refused because the queue was full and not yet
// reported, and when the last report was made.
uint64_t full_unreported = 0;
double full_reported_at = -1e9;

std::atomic<uint64_t> wakeups_sent{0};
std::atomic<uint64_t> dropped_full{0};
std::atomic<uint64_t> queued{0};

sem_t writer_ready;
std::atomic<bool> writer_running{false};

ev_signal usr1_watcher;
ev_signal usr2_watcher;

void cb_signal_handler(struct ev_loop* l, ev_signal* w, int revents) {
  (void)revents;
  LOG(LV_DEBUG, "%p %d", static_cast<void*>(l), w->signum);
  if (w->signum == SIGUSR1) {
    stopping.store(true);
    ev_break(l, EVBREAK_ALL);
    if (writer_running.load()) (void)pthread_kill(mysql_thread, SIGUSR2);
  } else if (w->signum == SIGUSR2) {
    ev_break(l, EVBREAK_ALL);
  }
}

// The broken-down time of the current second, per thread: both producers
// make many records per second, and the conversion takes the C library's
// time-zone lock.
thread_local time_t converted_second = -1;
thread_local struct tm converted{};

void fill_datetime(MYSQL_TIME* t) {
  const time_t now = time(nullptr);
  if (now != converted_second) {
    localtime_r(&now, &converted);
    converted_second = now;
  }
  const struct tm& tm = converted;
  *t = MYSQL_TIME{};
  t->year = static_cast<unsigned>(tm.tm_year + 1900);
  t->month = static_cast<unsigned>(tm.tm_mon + 1);
  t->day = static_cast<unsigned>(tm.tm_mday);
  t->hour = static_cast<unsigned>(tm.tm_hour);
  t->minute = static_cast<unsigned>(tm.tm_min);
  t->second = static_cast<unsigned>(tm.tm_sec);
  t->second_part = 0;
  t->neg = 0;
  t->time_type = MYSQL_TIMESTAMP_DATETIME;
}

// The drops counted and not yet reported, once a second has passed since
// the last report; else 0. `lock` is held.
uint64_t take_due_report_locked() {
  if (full_unreported == 0) return 0;
  const double now = monotonic_seconds();
  if (now - full_reported_at < 1.0) return 0;
  const uint64_t count = full_unreported;
  full_unreported = 0;
  full_reported_at = now;
  return count;
}

// Counts a record refused by a full queue; `lock` is held. Returns the
// number of drops to report now (at most once per second), or 0.
uint64_t note_full_drop_locked() {
  dropped_full.fetch_add(1, std::memory_order_relaxed);
  ++full_unreported;
  return take_due_report_locked();
}

void log_full_drops(uint64_t count) {
  if (count)
    LOG(LV_WARNING, "db_queue full (%u records): %llu records dropped", DB_QUEUE_CAP,
        static_cast<unsigned long long>(count));
}

// Drops that were counted but not reported yet, once the second is over:
// the writer calls this after each drain, so the last count of a burst is
// reported too.
void report_full_drops() {
  pthread_mutex_lock(&lock);
  const uint64_t count = take_due_report_locked();
  pthread_mutex_unlock(&lock);
  log_full_drops(count);
}

// First lock of a producer: is there a queue with room? A full queue counts
// the record as dropped here, before anything is allocated for it.
bool queue_accepts() {
  uint64_t report = 0;
  bool ok = false;
  pthread_mutex_lock(&lock);
  if (db_queue) {
    if (g_queue_get_length(db_queue) >= DB_QUEUE_CAP)
      report = note_full_drop_locked();
    else
      ok = true;
  }
  pthread_mutex_unlock(&lock);
  log_full_drops(report);
  return ok;
}

// Second lock of a producer: appends the record (or releases it when the
// queue went away or filled up meanwhile) and wakes the writer unless a
// wake-up is pending. The send happens under `lock` so that the writer
// cannot destroy its loop between the test and the send.
void queue_append(void* record) {
  bool appended = false;
  uint64_t report = 0;
  pthread_mutex_lock(&lock);
  if (db_queue) {
    if (g_queue_get_length(db_queue) >= DB_QUEUE_CAP) {
      report = note_full_drop_locked();
    } else {
      g_queue_push_tail(db_queue, record);
      appended = true;
      queued.fetch_add(1, std::memory_order_relaxed);
      if (wake_loop && !ev_async_pending(&async_watcher)) {
        ev_async_send(wake_loop, &async_watcher);
        wakeups_sent.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  pthread_mutex_unlock(&lock);
  if (appended) return;
  log_data_free(record);
  log_full_drops(report);
}

// A zeroed record of `size` bytes with room for `texts` bytes of text
// behind it, in one allocation: the texts travel with their record and go
// with it (log_data_free frees one block), which halves the allocator's
// work per captured question.
void* new_record(size_t size, size_t texts) {
  void* r = g_try_malloc(size + texts);
  if (r) memset(r, 0, size);
  return r;
}

// Copies s (n bytes and its terminator) to *at and moves *at past it.
char* place_text(char** at, const char* s, size_t n, unsigned long* len) {
  char* t = *at;
  memcpy(t, s, n + 1);
  *len = n;
  *at += n + 1;
  return t;
}

MYSQL_BIND bind_of(enum_field_types type, void* buffer) {
  MYSQL_BIND b;
  memset(&b, 0, sizeof b);
  b.buffer_type = type;
  b.buffer = buffer;
  return b;
}

}  // namespace
}  // namespace dblog

using namespace dblog;

void db_queue_push(uint8_t family, const uint8_t* ip, const uint8_t* udp, const uint8_t* dns,
                   const char* name) {
  if (!queue_accepts()) return;
  // IPv4, or IPv6 (--ipv6: the sniffer hands those over only then).
  if (family != 4 && family != 6) return;
  const size_t name_len = strlen(name);
  auto* r = static_cast<log_data_dns*>(new_record(sizeof(log_data_dns), name_len + 1));
  if (!r) {
    LOG(LV_CRIT, "malloc(struct log_data_dns) failed");
    return;
  }
  char* tail = reinterpret_cast<char*>(r + 1);
  r->query = place_text(&tail, name, name_len, &r->query_len);
  fill_datetime(&r->datetime);
  r->type = LOG_DATA_DNS;
  const bool qr = (dns[2] & 0x80) != 0;
  r->flags = qr ? LOG_DATA_QR : 0;
  // The client's side in both directions: its port, its address.
  const uint8_t* port = qr ? udp + 2 : udp;
  r->src_port = static_cast<uint16_t>((port[0] << 8) | port[1]);
  r->id = static_cast<uint16_t>((dns[0] << 8) | dns[1]);
  // The header's source and destination: at 12 and 16 in IPv4, 8 and 24
  // in IPv6.
  const unsigned long len = family == 6 ? 16 : 4;
  const uint8_t* src = ip + (family == 6 ? 8 : 12);
  const uint8_t* dst = ip + (family == 6 ? 24 : 16);
  memcpy(r->src_ip, qr ? dst : src, len);
  memcpy(r->dst_ip, qr ? src : dst, len);

  r->params[0] = bind_of(MYSQL_TYPE_DATETIME, &r->datetime);
  r->params[1] = bind_of(MYSQL_TYPE_BLOB, r->src_ip);
  r->params[1].buffer_length = len;
  r->params[2] = bind_of(MYSQL_TYPE_SHORT, &r->src_port);
  r->params[2].is_unsigned = 1;
  r->params[3] = bind_of(MYSQL_TYPE_BLOB, r->dst_ip);
  r->params[3].buffer_length = len;
  r->params[4] = bind_of(MYSQL_TYPE_SHORT, &r->id);
  r->params[4].is_unsigned = 1;
  r->params[5] = bind_of(MYSQL_TYPE_STRING, r->query);
  r->params[5].length = &r->query_len;

  queue_append(r);
}

void db_queue_push_ipset(int family, const void* address, const char* query, const char* ipset) {
  if (!queue_accepts()) return;
  if ((family != 4 && family != 6) || !address || !query || !ipset) return;
  const size_t query_len = strlen(query);
  const size_t ipset_len = strlen(ipset);
  auto* r = static_cast<log_data_ipset*>(
      new_record(sizeof(log_data_ipset), query_len + 1 + ipset_len + 1));
  if (!r) {
    LOG(LV_CRIT, "malloc(struct log_data_ipset) failed");
    return;
  }
  char* tail = reinterpret_cast<char*>(r + 1);
  r->query = place_text(&tail, query, query_len, &r->query_len);
  r->ipset = place_text(&tail, ipset, ipset_len, &r->ipset_len);
  fill_datetime(&r->datetime);
  r->type = LOG_DATA_IPSET;
  const unsigned long len = family == 6 ? 16 : 4;
  memcpy(r->src_ip, address, len);

  r->params[0] = bind_of(MYSQL_TYPE_DATETIME, &r->datetime);
  r->params[1] = bind_of(MYSQL_TYPE_BLOB, r->src_ip);
  r->params[1].buffer_length = len;
  r->params[2] = bind_of(MYSQL_TYPE_STRING, r->query);
  r->params[2].length = &r->query_len;
  r->params[3] = bind_of(MYSQL_TYPE_STRING, r->ipset);
  r->params[3].length = &r->ipset_len;

  queue_append(r);
}

void log_data_print(const void* record) {
  if (!log_wanted(LV_DEBUG)) return;
  const uint8_t type = *static_cast<const uint8_t*>(record);
  char src[IP6_TEXT_SIZE];
  // An address of 16 bytes is an IPv6 one.
  auto text = [](const uint8_t* addr, unsigned long len, char* buf) {
    return len == 16 ? ip6_format(addr, buf) : ip_format(addr, buf);
  };
  if (type == LOG_DATA_DNS) {
    const auto* r = static_cast<const log_data_dns*>(record);
    const MYSQL_TIME& t = r->datetime;
    char dst[IP6_TEXT_SIZE];
    const unsigned long len = r->params[1].buffer_length;
    LOG(LV_DEBUG, "[%u-%u-%u %.02u:%.02u:%.02u] (%s)%s:%hu(%#.4X) -> %s : [%.05hu](%#.4X)'%s'",
        t.year, t.month, t.day, t.hour, t.minute, t.second, (r->flags & LOG_DATA_QR) ? "R" : "Q",
        text(r->src_ip, len, src), r->src_port, static_cast<unsigned>(r->src_port),
        text(r->dst_ip, len, dst), r->id, static_cast<unsigned>(r->id), r->query);
  } else {
    const auto* r = static_cast<const log_data_ipset*>(record);
    const MYSQL_TIME& t = r->datetime;
    LOG(LV_DEBUG, "[%u-%u-%u %.02u:%.02u:%.02u] %s QUERY:'%s' IPSET:'%s'", t.year, t.month, t.day,
        t.hour, t.minute, t.second, text(r->src_ip, r->params[1].buffer_length, src), r->query,
        r->ipset);
  }
}

void log_data_free(void* record) {
  // The texts live in the record's own block (new_record).
  g_free(record);
}

void cb_async(struct ev_loop* l, ev_async* w, int revents) {
  (void)l;
  (void)w;
  (void)revents;
  void* batch[DB_BATCH_MAX];
  for (;;) {
    // All the queue holds, up to a batch, under one lock.
    size_t n = 0;
    pthread_mutex_lock(&lock);
    while (db_queue && n < DB_BATCH_MAX) {
      void* r = g_queue_pop_head(db_queue);
      if (!r) break;
      batch[n++] = r;
    }
    pthread_mutex_unlock(&lock);
    if (n == 0) break;
    for (size_t i = 0; i < n; ++i) log_data_print(batch[i]);
    const bool may_reconnect = !stopping.load();
    const int written = db_write_batch(batch, n, may_reconnect);
    for (size_t i = 0; i < n; ++i) log_data_free(batch[i]);
    // Stopping with no connection: what is left is freed unwritten by the
    // log thread, so that a dead or frozen server cannot hold up the exit.
    if (written < 0 && !may_reconnect) break;
  }
  report_full_drops();
}

namespace dblog {
namespace {

// Retention on the writer's loop: a slice now and then between batches,
// a new pass every DB_RETENTION_PASS_SECONDS.
ev_timer retention_timer;

void cb_retention(struct ev_loop* l, ev_timer* w, int revents) {
  (void)revents;
  const int more = db_retention_slice();
  w->repeat = more > 0 ? DB_RETENTION_SLICE_PAUSE : DB_RETENTION_PASS_SECONDS;
  ev_timer_again(l, w);
}

}  // namespace
}  // namespace dblog

void* mysql_thread_run(void* arg) {
  (void)arg;
  mysql_thread_init();
  log_loop = ev_loop_new(0);
  if (!log_loop) {
    LOG(LV_CRIT, "ev_loop_new() fail");
    sem_post(&writer_ready);
    mysql_thread_end();
    return nullptr;
  }
  ev_async_init(&async_watcher, cb_async);
  ev_async_start(log_loop, &async_watcher);
  ev_signal_init(&usr2_watcher, dblog::cb_signal_handler, SIGUSR2);
  ev_signal_start(log_loop, &usr2_watcher);
  // The first pass soon after start: a log kept too long is trimmed at once.
  ev_timer_init(&retention_timer, cb_retention, 1.0, 0.0);
  if (db_retention_days()) ev_timer_start(log_loop, &retention_timer);
  writer_running.store(true);
  sem_post(&writer_ready);

  // Records queued before the wake-up could reach this loop wait for a send:
  // publish the loop and send one now if anything is waiting.
  pthread_mutex_lock(&lock);
  wake_loop = log_loop;
  if (db_queue && !g_queue_is_empty(db_queue)) {
    ev_async_send(wake_loop, &async_watcher);
    wakeups_sent.fetch_add(1, std::memory_order_relaxed);
  }
  pthread_mutex_unlock(&lock);

  LOG(LV_DEBUG, "start log_loop");
  ev_run(log_loop, 0);
  LOG(LV_DEBUG, "end log_loop");

  pthread_mutex_lock(&lock);
  wake_loop = nullptr;
  pthread_mutex_unlock(&lock);
  ev_async_stop(log_loop, &async_watcher);
  ev_signal_stop(log_loop, &usr2_watcher);
  ev_timer_stop(log_loop, &retention_timer);
  ev_loop_destroy(log_loop);
  log_loop = nullptr;
  mysql_thread_end();
  return nullptr;
}

void* db_thread_run(void* arg) {
  (void)arg;
  bool failed = db_init() != 0;
  if (!failed) {
    thread_loop = ev_loop_new(0);
    if (!thread_loop) {
      LOG(LV_CRIT, "ev_loop_new() fail");
      failed = true;
    }
  }
  if (failed) {
    // The main thread takes its exit path on SIGINT; the flag gives the
    // process its failure status. The signal goes to this thread, where it
    // is handled before pthread_kill returns (the main loop's handler is
    // process-wide and wakes the main loop): sent to the process, it could
    // reach the main thread only after an exit already under way has
    // removed that handler, and end the process by SIGINT. Under `lock`, so
    // that it is never sent once dblog_stop has asked this thread to end.
    pthread_mutex_lock(&lock);
    db_failed.store(true);
    if (!stop_requested.load()) (void)pthread_kill(pthread_self(), SIGINT);
    publish_verdict_locked(-1);
    pthread_mutex_unlock(&lock);
  } else {
    ev_signal_init(&usr1_watcher, dblog::cb_signal_handler, SIGUSR1);
    ev_signal_start(thread_loop, &usr1_watcher);

    pthread_mutex_lock(&lock);
    if (!stop_requested.load()) db_queue = g_queue_new();
    const bool running = db_queue != nullptr;
    if (!running) publish_verdict_locked(-1);
    pthread_mutex_unlock(&lock);

    if (running) {
      init_sniffer();
      sem_init(&writer_ready, 0, 0);
      if (pthread_create(&mysql_thread, nullptr, mysql_thread_run, nullptr) != 0) {
        LOG(LV_CRIT, "pthread_create() fail");
        publish_verdict(-1);
      } else {
        while (sem_wait(&writer_ready) != 0 && errno == EINTR) {
        }
        publish_verdict(1);
        // A SIGUSR1 handled from now on reaches a writer with its watcher.
        LOG(LV_DEBUG, "start thread_loop");
        ev_run(thread_loop, 0);
        LOG(LV_DEBUG, "end thread_loop");
        pthread_join(mysql_thread, nullptr);
        writer_running.store(false);
      }
      sem_destroy(&writer_ready);
    }
  }

  db_free();
  sniffer_free();

  pthread_mutex_lock(&lock);
  if (db_queue) {
    while (void* r = g_queue_pop_head(db_queue)) log_data_free(r);
    g_queue_free(db_queue);
    db_queue = nullptr;
  }
  pthread_mutex_unlock(&lock);

  if (thread_loop) {
    ev_signal_stop(thread_loop, &usr1_watcher);
    ev_loop_destroy(thread_loop);
    thread_loop = nullptr;
  }
  // `lock` stays: it is statically initialised and the main thread may
  // still offer ipset records (which then find no queue) until it exits.
  return nullptr;
}

void dblog_stop() {
  stopping.store(true);
  pthread_mutex_lock(&lock);
  stop_requested.store(true);
  if (db_queue) (void)pthread_kill(dblog_thread, SIGUSR1);
  pthread_mutex_unlock(&lock);
}

void dblog_set_ready_hook(void (*hook)()) {
  // Under `lock`, where the hook is called: once this returns, no call of
  // the old hook is under way.
  pthread_mutex_lock(&lock);
  ready_hook.store(hook);
  pthread_mutex_unlock(&lock);
}

int dblog_wait_ready(double seconds) {
  timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  const double whole = static_cast<double>(static_cast<long>(seconds));
  until.tv_sec += static_cast<time_t>(whole);
  until.tv_nsec += static_cast<long>((seconds - whole) * 1e9);
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&lock);
  while (setup_verdict == 0)
    if (pthread_cond_timedwait(&setup_done, &lock, &until) == ETIMEDOUT) break;
  const int verdict = setup_verdict;
  pthread_mutex_unlock(&lock);
  return verdict;
}

int dblog_exit_status() { return db_failed.load() ? DBLOG_EXIT_DB_FAILED : 0; }

dblog_counters dblog_counters_get() {
  return dblog_counters{wakeups_sent.load(), dropped_full.load(), dropped_offline.load(),
                        written.load(),      refused.load(),      questions_skipped.load(),
                        queued.load(std::memory_order_relaxed),
                        link_up.load(std::memory_order_relaxed)};
}
