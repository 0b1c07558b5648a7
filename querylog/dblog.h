// The query log: forwarded DNS questions and ipset actions written to a
// MariaDB/MySQL database -- local through its Unix socket, or a central
// server over TCP and TLS -- by two threads of their own.
//
// The log thread (db_thread_run) opens the database, captures DNS queries
// and responses on all interfaces and turns the A/AAAA questions (at most
// DBLOG_QUESTIONS_PER_PACKET of a message) into log_data_dns records. The
// main thread adds a log_data_ipset record for each ipset command it builds
// (db_queue_push_ipset). Both kinds go through one bounded FIFO, db_queue,
// guarded by the mutex `lock`; the writer thread (mysql_thread_run) is woken
// by async_watcher, pops up to DB_BATCH_MAX records per lock and writes them
// as a batch: a few statements per batch instead of one per record, with the
// rows, refusals and error lines that one statement per record gives.
// Nothing that touches the database ever holds `lock`, so a producer never
// waits for the database.
//
// Stop chain: the main thread's exit path calls dblog_stop(); the log thread
// breaks its loop on SIGUSR1, passes SIGUSR2 to the writer, joins it and
// releases everything; cleanup joins the log thread last.
#pragma once

#include <ev.h>
#include <glib.h>
#include <mysql.h>
#include <pcap/pcap.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

// Record kinds: the first byte of every record.
constexpr uint8_t LOG_DATA_DNS = 0;
constexpr uint8_t LOG_DATA_IPSET = 1;

constexpr uint8_t LOG_DATA_QR = 0x01;  // flags bit of log_data_dns: a response

// Records beyond this many in db_queue are dropped and counted: a slow or
// frozen database must not make the gateway's memory grow without bound.
constexpr unsigned DB_QUEUE_CAP = 10000;

// The status the process ends with when the database cannot be set up, so
// that a supervisor sees a failure and restarts the daemon.
constexpr int DBLOG_EXIT_DB_FAILED = 3;

// Records the writer takes from db_queue at once and writes as one batch:
// over a network each statement costs a round trip, so a batch carries up
// to this many rows in a few statements.
constexpr unsigned DB_BATCH_MAX = 512;

// Retention (NAMELENS_DB_RETENTION_DAYS): rows removed per statement, the
// pause between two statements of a pass, and the time from the end of one
// pass to the next. Small statements hold the table's lock briefly, so the
// writer's batches go on between them.
constexpr unsigned DB_RETENTION_SLICE_ROWS = 1000;
constexpr double DB_RETENTION_SLICE_PAUSE = 0.05;
constexpr double DB_RETENTION_PASS_SECONDS = 600;

// Connect, read and write timeouts of the database connection, seconds.
// They bound every call into the client library, which is what lets a
// frozen server neither block the writer for good nor hold up shutdown.
constexpr unsigned DB_TIMEOUT_SECONDS = 3;

// Read timeout of the one-off connection that widens an older table's
// `query` column at start: the server copies the whole table for it, which
// takes far longer than DB_TIMEOUT_SECONDS on a large log. Start-up (and a
// stop that comes meanwhile) waits for it.
constexpr unsigned DB_WIDEN_TIMEOUT_SECONDS = 600;

// Questions of one DNS message that become records. Real queries carry one
// question; a message packed with a few hundred (names compressed to two
// bytes each) would otherwise fill db_queue by itself and crowd out every
// other client's records. The rest are counted, not queued.
constexpr unsigned DBLOG_QUESTIONS_PER_PACKET = 4;

// One question of one captured DNS query or response. The statement
// parameters point into the record itself; the writer binds them unchanged.
struct log_data_dns {
  uint8_t type;            // LOG_DATA_DNS
  MYSQL_BIND params[6];    // datetime, src_ip, src_port, dst_ip, id, query
  MYSQL_TIME datetime;     // local time the record was made, to the second
  uint8_t src_ip[16];      // the client (IPv4 in the first 4 bytes, network order;
                           // params[1].buffer_length: 4, or 16 for IPv6)
  uint16_t src_port;       // the client's UDP port, host order
  uint8_t dst_ip[16];      // the DNS server
  uint16_t id;             // DNS message ID, host order
  char* query;             // question name, in the record's own block
  unsigned long query_len;
  uint8_t flags;           // LOG_DATA_QR
};

// One ipset action of the rules.
struct log_data_ipset {
  uint8_t type;            // LOG_DATA_IPSET
  MYSQL_BIND params[4];    // datetime, src_ip, query, ipset
  MYSQL_TIME datetime;
  uint8_t src_ip[16];      // the client whose answer caused the action
  char* query;             // the matching domain, in the record's own block
  unsigned long query_len;
  char* ipset;             // the set added to, in the record's own block
  unsigned long ipset_len;
};

// Process-wide objects of the query log. Every one is trivially
// destructible, so nothing runs at exit while the other threads may still
// be using them.
extern GQueue* db_queue;           // record pointers, oldest first; null when not set up
extern pthread_mutex_t lock;       // guards db_queue (pointer and contents)
extern struct ev_loop* thread_loop;  // the log thread's loop
extern struct ev_loop* log_loop;     // the writer's loop
extern pthread_t mysql_thread;       // the writer thread
extern ev_async async_watcher;       // the producers' wake-up of the writer
extern uint8_t ethhdr_size;          // link header in front of IP on the capture

// Thread bodies; the argument is ignored, the result is null.
void* db_thread_run(void* arg);
void* mysql_thread_run(void* arg);

// Queues one DNS question. ip, udp and dns point into a captured packet,
// IPv4 (family 4) or IPv6 (family 6, --ipv6: the addresses are stored as
// 16 bytes); name is the expanded question name (copied). Log thread.
void db_queue_push(uint8_t family, const uint8_t* ip, const uint8_t* udp, const uint8_t* dns,
                   const char* name);

// Queues one ipset action: family 4 and 4 address bytes in network order
// (or family 6 and 16 bytes, stored as 16),
// the matching domain and the set name (both copied). Callable from any
// thread at any time; a record offered while the log thread has no queue
// (not yet connected, or already stopped) is dropped silently, and one that
// finds the queue full is dropped and counted. Never waits for the database.
void db_queue_push_ipset(int family, const void* address, const char* query, const char* ipset);

// DEBUG line of a record of either kind (the log thread's own buffers format
// the addresses).
void log_data_print(const void* record);
// Frees a record of either kind with its texts (one block: the texts are
// stored behind the record).
void log_data_free(void* record);

// The writer's drain callback.
void cb_async(struct ev_loop* l, ev_async* w, int revents);

// Main thread's exit path: asks the log thread to end. Sends SIGUSR1 when
// the log thread has published db_queue; before that a stop flag makes the
// log thread end as soon as its database set-up returns. Safe to call more
// than once.
void dblog_stop();

// The log thread's verdict on its set-up, waiting at most `seconds` for it
// (0: just look): 1 once the database is open and the writer runs, -1 when
// the set-up failed (SIGINT is on its way then) or was stopped, 0 while it
// is still under way. Any thread.
int dblog_wait_ready(double seconds);
// A function the log thread calls once the verdict is in (under `lock`; it
// must only wake another loop, as ev_async_send does). Set it before the log
// thread starts; null takes it away, and once that call returns the old hook
// is neither running nor called again.
void dblog_set_ready_hook(void (*hook)());

// The process status the main thread returns: DBLOG_EXIT_DB_FAILED once the
// log thread's database set-up has failed (it then raised SIGINT), else 0.
int dblog_exit_status();

// Counters for tests and benchmarks (monotonic since start).
struct dblog_counters {
  uint64_t wakeups_sent;     // ev_async_send calls by the producers
  uint64_t dropped_full;     // records refused because db_queue was full
  uint64_t dropped_offline;  // records dropped while the connection was gone
  uint64_t written;          // records whose statement succeeded
  uint64_t refused;          // records whose statement the database refused
  uint64_t questions_skipped;  // questions not queued: beyond DBLOG_QUESTIONS_PER_PACKET
                               // in their message, or repeating an earlier one of it
  uint64_t queued;           // records put into db_queue
  bool connected;            // the writer's connection is up, as it last found it
};
dblog_counters dblog_counters_get();

// -- MySQL store (log thread: db_init, db_free; writer: the statements) --

extern MYSQL* mysql;
extern MYSQL_STMT* stmt;        // inserts a query row
extern MYSQL_STMT* stmt_u;      // stamps a query row with its response time
extern MYSQL_STMT* stmt_ipset;  // inserts an ipset row

// Reads the connection settings once: NAMELENS_DB_SOCKET/USER/NAME (or
// their defaults), NAMELENS_DB_HOST and NAMELENS_DB_PORT (a host makes the
// connection TCP), NAMELENS_DB_SSL_CA/CERT/KEY and NAMELENS_DB_SSL_VERIFY
// (TLS), NAMELENS_DB_GATEWAY (the name every row is tagged with) and
// NAMELENS_DB_RETENTION_DAYS; and the password from the first of: the file
// NAMELENS_DB_PASSWORD_FILE names, $CREDENTIALS_DIRECTORY/db_password
// (systemd's LoadCredential=), the variable NAMELENS_DB_PASSWORD; a named
// file that cannot be read is an ERR line and no password. The variable is
// taken out of the environment, and its text blanked, so that no command
// the daemon starts inherits it and /proc/PID/environ does not show it.
// Values are examined (and bad ones reported) only by db_init and db_check,
// so that --no_query_log never complains about them. Main thread, at
// start-up, before any other thread or child exists; db_init calls it too
// when start-up has not.
void db_settings_load();
// Initialises the database client library (and OpenSSL under it). Main
// thread, at start-up, before the signal watchers are installed: the
// library sets SIGPIPE to SIG_IGN when it initialises, which would replace
// the main loop's SIGPIPE watcher if it came later. db_init calls it again
// (a second call does nothing) and reports a failure.
void db_library_init();
// Examines the settings (one ERR line per bad one, and a WARNING when TLS
// does not verify the server), connects with them, creates both tables
// (at start also widens narrow `query` columns and, with a gateway name,
// adds the `gateway` column to tables without it) and prepares the
// statements. 0 when ready, -1 otherwise (the reason has been logged).
// Log thread.
int db_init();
// For --check: examines the settings and connects with them (host, port,
// TLS) and closes again, creating and preparing nothing. 0 when the
// database could be reached; -1 after a line per bad setting or the ERR
// line "Couldn't connect to engine:(...)". Main thread, no other thread of
// the query log running.
int db_check();
// Releases whatever db_init made, also after a partial db_init, and ends
// the client library. Log thread, after the writer has been joined.
void db_free();

// Writes n popped records (n <= DB_BATCH_MAX), oldest first, as one
// batch. Writer thread. The rows are those that one statement per record
// in queue order gives: query inserts go out as one bulk INSERT IGNORE,
// response updates as one joined UPDATE IGNORE, ipset rows as one bulk
// INSERT; a query, its response and a repeat of either (same client, port,
// server and ID) go to statements in their queue order (more statements
// only when the records of one such key alternate), and a
// duplicate the server refuses gives its own ERR line "Q:Duplicate entry
// ..." (or "R:...") as a refused single statement does. A record that a
// batch statement could store otherwise than its own statement would (a
// text with bytes outside ASCII or longer than its column) is written
// alone, in its place. A statement the server refuses gives one ERR line
// "<label>:<error>" and its records count as refused.
// An outage -- the connection lost or timed out, or a table or the
// database gone -- gives one ERR line however long it lasts; meanwhile the
// writer closes everything and, at most once per second (only with
// may_reconnect), connects again, ends the server thread of a connection it
// lost mid-statement, creates the tables and prepares the statements; the
// records it cannot write are dropped and counted, and one NOTICE reports
// the count (with the records db_queue had no room for meanwhile) once a
// write has succeeded again. Returns 0 when the connection is up after the
// batch, -1 when records were dropped for want of one. Frees nothing.
int db_write_batch(void* const* records, size_t n, bool may_reconnect);

// Retention: the days NAMELENS_DB_RETENTION_DAYS asks for, 0 when off.
unsigned db_retention_days();
// One slice of a retention pass: removes at most DB_RETENTION_SLICE_ROWS
// rows older than the retention from one table (namelens_log by its
// response time, or its query time while unanswered; namelens_ipset_log by
// its time). The pass's cut-off is fixed at its first slice. Returns 1 when
// the pass has more to do, 0 when it has ended (its count logged at INFO),
// -1 when it could not run (no connection, or the server refused; the
// pass starts again next time). Writer thread.
int db_retention_slice();

// -- Capture on all interfaces (log thread) --

// Opens the "any" capture with the filter of the host's own addresses and
// starts its watcher on thread_loop; failures are only logged.
void init_sniffer();
// Releases the capture record, its watcher stopped on thread_loop.
void sniffer_free();

namespace dblog {
// The log thread's own capture callbacks, distinct from the answer capture's
// functions of the same names. parse_packet and parse_dns_packet accept any
// frame of any captured length; they are public for the tests and the fuzz
// target.
void cb_read_packet(struct ev_loop* l, ev_io* w, int revents);
void parse_packet(u_char* user, const struct pcap_pkthdr* h, const u_char* bytes);
void parse_dns_packet(const struct pcap_pkthdr* h, const u_char* bytes, uint8_t family,
                      const uint8_t* ip, const uint8_t* udp);
// The capture filter built from the host's interface addresses.
char* sniffer_filter();
}  // namespace dblog
