// Query-log writer benchmark, against a MariaDB sandbox (bench/run starts
// one and exports its settings: NAMELENS_DB_SOCKET and NAMELENS_DB_NAME for
// the local server, or NAMELENS_DB_HOST, _PORT, _USER, _PASSWORD_FILE and
// _SSL_CA for a server over TCP and TLS):
//
//  - writer, query inserts: N query records pushed through db_queue_push as
//    fast as the queue takes them (never past its cap), timed until the
//    writer thread has executed the last one; floor: a bare loop of the same
//    prepared single-row INSERT on the same server and table over the same
//    kind of connection, parameters bound once.
//  - writer, response updates: N response records that each stamp one of
//    those rows; floor: the same prepared single-row UPDATE in a bare loop
//    over rows the floor inserted.
//  - main thread (local server only): db_queue_push_ipset while the writer
//    is blocked on a table lock: the cost of each call, which must never
//    wait for the database.
//
// The writer writes batches, so its goal is a multiple of the single-row
// floor: 3x locally and over TCP without delay, 50x with the server
// --delay-ms away (the link's delay is made by the caller, bench/run's
// remote benchmark; the figure only labels the rows and picks the goal).
// Over a delayed link the floor is slow, so --floor-records can make it
// shorter than the writer's N.
//
// Each measurement runs in a child of its own (the log thread starts once
// per process). Usage: bench_dblog [--records N] [--floor-records N]
// [--runs N] [--delay-ms MS]. Details go to stderr, markdown table rows to
// stdout.
#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "core/namelens.h"
#include "querylog/dblog.h"

namespace {

const char* env(const char* name, const char* fallback) {
  const char* v = getenv(name);
  return v ? v : fallback;
}

// The password of the TCP user, from the file the sandbox names.
std::string password() {
  const char* path = getenv("NAMELENS_DB_PASSWORD_FILE");
  std::string pw;
  if (FILE* f = path ? fopen(path, "re") : nullptr) {
    char buf[256] = {};
    if (fgets(buf, sizeof buf, f)) pw = buf;
    fclose(f);
  }
  while (!pw.empty() && (pw.back() == '\n' || pw.back() == '\r')) pw.pop_back();
  return pw;
}

// A connection with the settings the daemon reads: the same server over the
// same kind of link.
struct conn {
  MYSQL* m = nullptr;
  bool ok = false;
  conn() {
    m = mysql_init(nullptr);
    const char* host = getenv("NAMELENS_DB_HOST");
    if (m && host) {
      const unsigned tcp = MYSQL_PROTOCOL_TCP;
      mysql_options(m, MYSQL_OPT_PROTOCOL, &tcp);
      if (const char* ca = getenv("NAMELENS_DB_SSL_CA")) {
        const my_bool yes = 1;
        mysql_options(m, MYSQL_OPT_SSL_CA, ca);
        mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &yes);
        mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
      }
    }
    const std::string pw = password();
    ok = m && mysql_real_connect(m, host, env("NAMELENS_DB_USER", "root"),
                                 pw.empty() ? nullptr : pw.c_str(),
                                 env("NAMELENS_DB_NAME", "tinyproxy"),
                                 static_cast<unsigned>(atoi(env("NAMELENS_DB_PORT", "0"))),
                                 host ? nullptr : env("NAMELENS_DB_SOCKET", "/tmp/mysql.sock"), 0);
    if (!ok) std::fprintf(stderr, "bench connection: %s\n", m ? mysql_error(m) : "no memory");
  }
  ~conn() {
    if (m) mysql_close(m);
  }
  bool exec(const char* sql) {
    if (mysql_query(m, sql) == 0) return true;
    std::fprintf(stderr, "%s: %s\n", sql, mysql_error(m));
    return false;
  }
};

// The key of record i: client port and DNS ID vary, the rest is fixed.
struct key {
  uint16_t port;
  uint16_t id;
};
key key_of(uint32_t i) {
  return {static_cast<uint16_t>(1024 + i % 60000), static_cast<uint16_t>(i / 60000)};
}

constexpr const char* NAME = "bench.example";

// Headers of a query (qr false) or response for key k, as the sniffer
// hands them to db_queue_push.
struct headers {
  uint8_t ip[20]{};
  uint8_t udp[8]{};
  uint8_t dns[12]{};
  void set(key k, bool qr) {
    ip[0] = 0x45;
    ip[9] = 17;
    const uint8_t client[4] = {10, 1, 1, 20}, server[4] = {10, 0, 0, 1};
    memcpy(ip + 12, qr ? server : client, 4);
    memcpy(ip + 16, qr ? client : server, 4);
    uint8_t* cport = qr ? udp + 2 : udp;
    cport[0] = static_cast<uint8_t>(k.port >> 8);
    cport[1] = static_cast<uint8_t>(k.port);
    dns[0] = static_cast<uint8_t>(k.id >> 8);
    dns[1] = static_cast<uint8_t>(k.id);
    dns[2] = qr ? 0x81 : 0x01;
  }
};

size_t queued() {
  pthread_mutex_lock(&lock);
  const size_t n = db_queue ? g_queue_get_length(db_queue) : 0;
  pthread_mutex_unlock(&lock);
  return n;
}

bool start_log_thread() {
  config_init(&configs);
  config_apply_levels(&configs, -1, -1);
  if (pthread_create(&dblog_thread, nullptr, db_thread_run, nullptr) != 0) return false;
  const double deadline = bench::mono_now() + 20;
  for (;;) {
    pthread_mutex_lock(&lock);
    const bool up = db_queue != nullptr;
    pthread_mutex_unlock(&lock);
    if (up) return true;
    if (bench::mono_now() > deadline) {
      std::fprintf(stderr, "the log thread did not set itself up\n");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void stop_log_thread() {
  dblog_stop();
  pthread_join(dblog_thread, nullptr);
}

struct writer_result {
  double insert_seconds;
  double update_seconds;
  uint64_t refused;
};

// Ours: the writer thread fed by db_queue_push.
bool ours_pass(uint32_t n, writer_result* r) {
  {
    conn c;
    if (!c.ok || !c.exec("DROP TABLE IF EXISTS namelens_log")) return false;
  }
  if (!start_log_thread()) return false;
  headers h;
  double seconds[2];
  for (int phase = 0; phase < 2; ++phase) {
    const uint64_t done0 = dblog_counters_get().written + dblog_counters_get().refused;
    const double t0 = bench::mono_now();
    for (uint32_t i = 0; i < n; ++i) {
      // As fast as the queue takes them: never into the cap.
      while (queued() >= DB_QUEUE_CAP - 1) std::this_thread::yield();
      h.set(key_of(i), phase == 1);
      db_queue_push(4, h.ip, h.udp, h.dns, NAME);
    }
    for (;;) {
      const dblog_counters c = dblog_counters_get();
      if (c.written + c.refused - done0 >= n) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    seconds[phase] = bench::mono_now() - t0;
  }
  r->insert_seconds = seconds[0];
  r->update_seconds = seconds[1];
  r->refused = dblog_counters_get().refused;
  stop_log_thread();
  return true;
}

// Floor: the same statements in a bare loop, parameters bound once.
bool floor_pass(uint32_t n, writer_result* r) {
  conn c;
  if (!c.ok || !c.exec("DROP TABLE IF EXISTS namelens_log")) return false;
  // The table exactly as the daemon makes it.
  if (!start_log_thread()) return false;
  stop_log_thread();
  conn d;
  if (!d.ok) return false;
  const char* texts[2] = {
      "INSERT /*IGNORE*/ INTO namelens_log(q_datetime, src_ip, src_port, dst_ip, id, query) "
      "VALUES(?,?,?,?,?,?)",
      "UPDATE namelens_log SET r_datetime=? WHERE r_datetime=0 AND src_ip=? AND src_port=? AND "
      "dst_ip=? AND id=? AND query=?"};
  MYSQL_TIME t{};
  t.year = 2026;
  t.month = 1;
  t.day = 2;
  t.hour = 3;
  t.time_type = MYSQL_TIMESTAMP_DATETIME;
  uint8_t src[4] = {10, 1, 1, 20}, dst[4] = {10, 0, 0, 1};
  uint16_t port = 0, id = 0;
  char query[] = "bench.example";
  unsigned long query_len = strlen(query);
  MYSQL_BIND b[6];
  memset(b, 0, sizeof b);
  b[0].buffer_type = MYSQL_TYPE_DATETIME;
  b[0].buffer = &t;
  b[1].buffer_type = MYSQL_TYPE_BLOB;
  b[1].buffer = src;
  b[1].buffer_length = 4;
  b[2].buffer_type = MYSQL_TYPE_SHORT;
  b[2].buffer = &port;
  b[2].is_unsigned = 1;
  b[3].buffer_type = MYSQL_TYPE_BLOB;
  b[3].buffer = dst;
  b[3].buffer_length = 4;
  b[4].buffer_type = MYSQL_TYPE_SHORT;
  b[4].buffer = &id;
  b[4].is_unsigned = 1;
  b[5].buffer_type = MYSQL_TYPE_STRING;
  b[5].buffer = query;
  b[5].length = &query_len;
  double seconds[2];
  for (int phase = 0; phase < 2; ++phase) {
    MYSQL_STMT* s = mysql_stmt_init(d.m);
    if (!s || mysql_stmt_prepare(s, texts[phase], strlen(texts[phase])) != 0 ||
        mysql_stmt_bind_param(s, b) != 0) {
      std::fprintf(stderr, "floor statement: %s\n", s ? mysql_stmt_error(s) : "no memory");
      return false;
    }
    const double t0 = bench::mono_now();
    for (uint32_t i = 0; i < n; ++i) {
      const key k = key_of(i);
      port = k.port;
      id = k.id;
      if (mysql_stmt_execute(s) != 0) {
        std::fprintf(stderr, "floor execute: %s\n", mysql_stmt_error(s));
        return false;
      }
    }
    seconds[phase] = bench::mono_now() - t0;
    mysql_stmt_close(s);
    t.hour = 4;
  }
  r->insert_seconds = seconds[0];
  r->update_seconds = seconds[1];
  r->refused = 0;
  return true;
}

struct push_result {
  double mean_us;
  double p99_us;
  double max_us;
  uint32_t pushed;
  uint32_t queued_after;
};

// db_queue_push_ipset on this (the "main") thread while the writer waits on
// a table lock with one record.
bool ipset_pass(uint32_t n, push_result* r) {
  if (!start_log_thread()) return false;
  conn c;
  if (!c.ok || !c.exec("LOCK TABLES namelens_ipset_log WRITE")) return false;
  const uint8_t client[4] = {10, 1, 1, 20};
  db_queue_push_ipset(4, client, "blocked.example", "bench");
  const double deadline = bench::mono_now() + 2;
  while (queued() != 0) {
    if (bench::mono_now() > deadline) {
      std::fprintf(stderr, "the writer did not take the first record\n");
      return false;
    }
    std::this_thread::yield();
  }
  // Kept below the cap and well inside the connection's read timeout, so the
  // writer stays blocked for the whole measurement.
  std::vector<double> us(n);
  for (uint32_t i = 0; i < n; ++i) {
    const double t0 = bench::mono_now();
    db_queue_push_ipset(4, client, "some.domain.example", "blacklist_set");
    us[i] = (bench::mono_now() - t0) * 1e6;
  }
  r->queued_after = static_cast<uint32_t>(queued());
  c.exec("UNLOCK TABLES");
  double sum = 0;
  for (double u : us) sum += u;
  r->mean_us = sum / n;
  r->max_us = *std::max_element(us.begin(), us.end());
  std::sort(us.begin(), us.end());
  r->p99_us = us[static_cast<size_t>(n * 0.99)];
  r->pushed = n;
  stop_log_thread();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bench::flags args(argc, argv, 0, "[--records N] [--floor-records N] [--runs N] [--delay-ms MS]");
  const uint32_t n = static_cast<uint32_t>(args.get_int("--records", 50000, 1, 3600000));
  const uint32_t fn = static_cast<uint32_t>(args.get_int("--floor-records", static_cast<int>(n), 1,
                                                         3600000));
  const int runs = args.get_int("--runs", 2, 1);
  const double delay_ms = args.get_double("--delay-ms", 0, 0);
  args.done();
  const bool remote = getenv("NAMELENS_DB_HOST") != nullptr;
  std::vector<double> oi, ou, fi, fu;
  for (int i = 0; i < runs; ++i) {
    writer_result f{}, o{};
    if (bench::run_forked(
            [&](writer_result* r) { return floor_pass(fn, r); }, &f) != 0 ||
        bench::run_forked([&](writer_result* r) { return ours_pass(n, r); }, &o) != 0) {
      std::fprintf(stderr, "dblog: a writer pass failed\n");
      return 1;
    }
    std::fprintf(stderr,
                 "dblog run %d: inserts ours %.3f s floor %.3f s; updates ours %.3f s floor %.3f s;"
                 " refused %llu\n",
                 i + 1, o.insert_seconds, f.insert_seconds, o.update_seconds, f.update_seconds,
                 static_cast<unsigned long long>(o.refused));
    // As rates (rows per second).
    oi.push_back(n / o.insert_seconds);
    ou.push_back(n / o.update_seconds);
    fi.push_back(fn / f.insert_seconds);
    fu.push_back(fn / f.update_seconds);
  }
  push_result p{};
  if (!remote &&
      bench::run_forked([&](push_result* r) { return ipset_pass(8000, r); }, &p) != 0) {
    std::fprintf(stderr, "dblog: the ipset pass failed\n");
    return 1;
  }
  if (!remote)
    std::fprintf(stderr,
                 "dblog ipset: %u pushes, mean %.2f us, p99 %.2f us, max %.1f us, %u queued\n",
                 p.pushed, p.mean_us, p.p99_us, p.max_us, p.queued_after);

  // The best of the runs: the highest rate.
  auto best = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  // Batches against one statement per row: 3x on a local link, 50x where
  // every round trip costs the link's delay.
  const double goal = remote && delay_ms > 0 ? 50 : 3;
  char where[96];
  if (!remote)
    std::snprintf(where, sizeof where, "into a local MariaDB (socket)");
  else
    std::snprintf(where, sizeof where, "into MariaDB over TCP+TLS, %g ms away", delay_ms);
  const struct {
    const char* what;
    double ours, floor;
  } rows[2] = {{"query inserts", best(oi), best(fi)}, {"response updates", best(ou), best(fu)}};
  for (const auto& row : rows) {
    const double ratio = row.floor / row.ours;
    std::printf("| writer: %u %s %s, best of %d | %.0f rows/s | %.0f rows/s single-row "
                "statements (%u rows) | %.3f (%.1fx) | ≥ %gx the floor's rows/s (ratio ≤ %.3f) "
                "| %s |\n",
                n, row.what, where, runs, row.ours, row.floor, fn, ratio, row.ours / row.floor,
                goal, 1 / goal, row.ours >= goal * row.floor ? "yes" : "no");
  }
  if (!remote)
    std::printf("| main thread: db_queue_push_ipset while the writer is blocked, %u calls | "
                "%.2f µs mean, %.2f µs p99, %.0f µs max | — | — | ≤ 5 µs mean, never waits | %s |\n",
                p.pushed, p.mean_us, p.p99_us, p.max_us,
                p.mean_us <= 5.0 && p.queued_after == p.pushed ? "yes" : "no");
  return 0;
}
