// The MySQL store of the query log: the settings and the connection (a Unix
// socket, or TCP with TLS), the two tables, the prepared statements, the
// batches the writer hands over, and retention.
//
// The connection is used by one thread at a time: the log thread in db_init,
// then only the writer (which also re-opens it after a loss), then the log
// thread again in db_free once the writer has been joined.
//
// A batch keeps the rows of one statement per record. Records of different
// keys (client address and port, server address, DNS ID) never meet in the
// table: an insert collides only with a row of its own key, an update stamps
// only a row of its own key. So a batch may write all its query inserts in
// one statement and all its response updates in the next, as long as the
// records of each key keep their queue order across the statements: each
// record goes to the first statement ("slot") of its kind that is not before
// the last one of its key. Slot 0 inserts, slot 1 updates, slot 2 inserts
// again, and so on; ordinary traffic needs slots 0 and 1 only. A bulk insert
// runs its rows in order, so repeated queries of one key share a slot; a
// joined update does not, so it never holds two updates of one key. Inserts use INSERT IGNORE so that a duplicate
// refuses its own row only; the server reports each refusal as a warning with
// the text a refused single insert has, which becomes the same ERR line.
#define LOG_MODULE "dblog"

#include <errmsg.h>
#include <fcntl.h>
#include <mysqld_error.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/configs.h"
#include "core/log.h"
#include "cache/wire.h"
#include "core/owned.h"
#include "querylog/dblog.h"
#include "querylog/dblog_internal.h"

MYSQL* mysql = nullptr;
MYSQL_STMT* stmt = nullptr;
MYSQL_STMT* stmt_u = nullptr;
MYSQL_STMT* stmt_ipset = nullptr;

namespace {

// Both `query` columns are text: a question name can expand to
// query_text_max characters (binary labels become \DDD), which tinytext
// refuses ("Data too long"); text keeps the key's prefix query(64) valid.
// With a gateway name, tables made here get the `gateway` column as well.
#define NL_LOG_COLUMNS                                                                           \
  "CREATE TABLE IF NOT EXISTS `namelens_log` (`q_datetime` datetime NOT NULL default "           \
  "'0000-00-00 00:00:00',`r_datetime` datetime NOT NULL default '0000-00-00 "                    \
  "00:00:00',`src_ip` varbinary(4) NOT NULL default '0',`src_port` smallint(5) unsigned NOT "    \
  "NULL default '0',`dst_ip` varbinary(4) NOT NULL default '0',`id` smallint(5) unsigned NOT "   \
  "NULL default '0',`query` text character set ascii NOT NULL"
#define NL_LOG_KEY                                                                               \
  ",UNIQUE KEY `packet` (`r_datetime`, `src_ip`,`src_port`,`dst_ip`,`id`,`query`(64))) "         \
  "ENGINE=MyISAM DEFAULT CHARSET=utf8;"
#define NL_IPSET_COLUMNS                                                                         \
  "CREATE TABLE IF NOT EXISTS `namelens_ipset_log` (`datetime` datetime NOT NULL default "       \
  "'0000-00-00 00:00:00',`src_ip` varbinary(4) NOT NULL default '0',`query` text "               \
  "character set ascii NOT NULL,`ipset` tinytext character set ascii NOT NULL"
#define NL_IPSET_TAIL ") ENGINE=MyISAM DEFAULT CHARSET=utf8;"
#define NL_GATEWAY_COLUMN "`gateway` varchar(64) character set ascii NOT NULL default ''"

const char create_log_table[] = NL_LOG_COLUMNS NL_LOG_KEY;
const char create_log_table_gateway[] = NL_LOG_COLUMNS "," NL_GATEWAY_COLUMN NL_LOG_KEY;
const char create_ipset_table[] = NL_IPSET_COLUMNS NL_IPSET_TAIL;
const char create_ipset_table_gateway[] = NL_IPSET_COLUMNS "," NL_GATEWAY_COLUMN NL_IPSET_TAIL;
const char add_gateway_column[] = "ALTER TABLE `%s` ADD COLUMN " NL_GATEWAY_COLUMN;

#undef NL_LOG_COLUMNS
#undef NL_LOG_KEY
#undef NL_IPSET_COLUMNS
#undef NL_IPSET_TAIL
#undef NL_GATEWAY_COLUMN

// The statements of one record each, as they always were; with a gateway
// name each also carries it (the update stamps only this gateway's rows).
const char insert_query[] =
    "INSERT /*IGNORE*/ INTO namelens_log(q_datetime, src_ip, src_port, dst_ip, id, query) "
    "VALUES(?,?,?,?,?,?)";
const char insert_query_gateway[] =
    "INSERT /*IGNORE*/ INTO namelens_log(q_datetime, src_ip, src_port, dst_ip, id, query, "
    "gateway) VALUES(?,?,?,?,?,?,?)";
const char update_response[] =
    "UPDATE namelens_log SET r_datetime=? WHERE r_datetime=0 AND src_ip=? AND src_port=? AND "
    "dst_ip=? AND id=? AND query=?";
const char update_response_gateway[] =
    "UPDATE namelens_log SET r_datetime=? WHERE r_datetime=0 AND src_ip=? AND src_port=? AND "
    "dst_ip=? AND id=? AND query=? AND gateway=?";
const char insert_ipset[] =
    "INSERT INTO namelens_ipset_log(datetime, src_ip, query, ipset) VALUES(?,?,?,?)";
const char insert_ipset_gateway[] =
    "INSERT INTO namelens_ipset_log(datetime, src_ip, query, ipset, gateway) VALUES(?,?,?,?,?)";

// The batch statements: the inserts executed once per batch with arrays of
// parameters (MariaDB's bulk execution; the ipset rows with the text of
// their single statement); the update joined with the batch's responses as
// a derived table, padded with rows of NULLs (which match nothing) up to one
// of the prepared sizes.
const char bulk_insert_query[] =
    "INSERT IGNORE INTO namelens_log(q_datetime, src_ip, src_port, dst_ip, id, query) "
    "VALUES(?,?,?,?,?,?)";
const char bulk_insert_query_gateway[] =
    "INSERT IGNORE INTO namelens_log(q_datetime, src_ip, src_port, dst_ip, id, query, gateway) "
    "VALUES(?,?,?,?,?,?,?)";
constexpr unsigned joined_sizes[] = {8, 64, DB_BATCH_MAX};
constexpr size_t joined_count = sizeof joined_sizes / sizeof joined_sizes[0];
static_assert(DB_BATCH_MAX >= 64, "the largest joined update holds a whole batch");

// Retention: one statement per kind of row, each a slice of the pass.
const char* const purge_texts[] = {
    "DELETE FROM namelens_log WHERE r_datetime>0 AND r_datetime<? LIMIT ",
    "DELETE FROM namelens_log WHERE r_datetime=0 AND q_datetime<? LIMIT ",
    "DELETE FROM namelens_ipset_log WHERE datetime<? LIMIT ",
};
constexpr size_t purge_count = sizeof purge_texts / sizeof purge_texts[0];

// The longest text of a question name, without its terminator.
constexpr unsigned long query_text_max = WIRE_NAME_BUFSIZE - 1;

// The tables whose `query` column an older layout may have made narrower,
// as the only names ever spliced into the altering statements.
const char* const query_tables[] = {"namelens_log", "namelens_ipset_log"};

// The connection settings, read once: the password must not stay in the
// environment, which every command the rules start would inherit. The
// texts are kept as given; settings_ok() turns them into values.
struct db_settings {
  char* socket;
  char* user;
  char* name;
  char* password;       // null for none
  char* host;           // null: the Unix socket
  char* port_text;      // null: the library's default port
  char* ssl_ca;         // null for none, likewise the next two
  char* ssl_cert;
  char* ssl_key;
  char* ssl_verify_text;
  char* gateway;        // null: rows carry no gateway
  char* retention_text; // null: rows are kept
  unsigned port;
  bool tls;
  bool ssl_verify;
  unsigned retention_days;
  unsigned long gateway_len;
  bool loaded;
  int verdict;  // settings_ok(): 0 not yet examined, 1 good, -1 bad
} settings;

char* setting(const char* name, const char* fallback) {
  const char* v = getenv(name);
  return g_strdup(v ? v : fallback);
}

// An optional setting: null when unset or empty.
char* optional_setting(const char* name) {
  const char* v = getenv(name);
  return v && *v ? g_strdup(v) : nullptr;
}

// A whole number from lo to hi written in decimal digits alone, or -1.
long whole_number(const char* text, long lo, long hi) {
  if (!text || !*text || strlen(text) > 9) return -1;
  for (const char* c = text; *c; ++c)
    if (*c < '0' || *c > '9') return -1;
  const long v = strtol(text, nullptr, 10);
  return v >= lo && v <= hi ? v : -1;
}

// A gateway name is stored in a varchar(64) of ASCII and shown in queries
// of the table: 1 to 64 printable characters without spaces.
bool gateway_name_ok(const char* name) {
  const size_t n = strlen(name);
  if (n == 0 || n > 64) return false;
  for (size_t i = 0; i < n; ++i)
    if (name[i] <= ' ' || name[i] > '~') return false;
  return true;
}

// A descriptor of the regular file at path of at most max_size bytes, or -1
// with errno set (EINVAL: not a regular file, or too large).
int open_regular_file(const char* path, size_t max_size) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<size_t>(st.st_size) <= max_size)
    return fd;
  if (fd >= 0) {
    close(fd);
    errno = EINVAL;
  }
  return -1;
}

// A TLS file named by a setting is a readable regular file; else an ERR
// line with the reason. Only the path is ever logged, never the contents.
bool tls_file_ok(const char* what, const char* path) {
  const int fd = open_regular_file(path, SIZE_MAX);
  if (fd < 0) {
    LOG(LV_ERR, "database TLS file %s [%s] cannot be read", what, path);
    return false;
  }
  close(fd);
  return true;
}

// Examines the settings once: one ERR line per bad value, a NOTICE for a
// port without a host and, when TLS does not verify the server, a WARNING
// (a NOTICE for --check, which must not fail for a choice the operator
// made). False when a value is bad: nothing connects then.
bool settings_ok(bool for_check) {
  if (settings.verdict != 0) return settings.verdict > 0;
  bool ok = true;
  settings.port = 0;
  if (settings.port_text) {
    const long port = whole_number(settings.port_text, 1, 65535);
    if (port < 0) {
      LOG(LV_ERR_NOERRNO, "NAMELENS_DB_PORT [%s] is not a port number (1-65535)",
          settings.port_text);
      ok = false;
    } else if (!settings.host) {
      LOG(LV_NOTICE, "NAMELENS_DB_PORT [%s] has no effect without NAMELENS_DB_HOST",
          settings.port_text);
    } else {
      settings.port = static_cast<unsigned>(port);
    }
  }
  settings.ssl_verify = true;
  if (settings.ssl_verify_text) {
    if (strcmp(settings.ssl_verify_text, "0") == 0) {
      settings.ssl_verify = false;
    } else if (strcmp(settings.ssl_verify_text, "1") != 0) {
      LOG(LV_ERR_NOERRNO, "NAMELENS_DB_SSL_VERIFY [%s] is neither 0 nor 1",
          settings.ssl_verify_text);
      ok = false;
    }
  }
  if (!settings.ssl_cert != !settings.ssl_key) {
    LOG(LV_ERR_NOERRNO, "NAMELENS_DB_SSL_CERT and NAMELENS_DB_SSL_KEY go together: %s is not set",
        settings.ssl_cert ? "NAMELENS_DB_SSL_KEY" : "NAMELENS_DB_SSL_CERT");
    ok = false;
  }
  const struct {
    const char* what;
    const char* path;
  } files[] = {{"NAMELENS_DB_SSL_CA", settings.ssl_ca},
               {"NAMELENS_DB_SSL_CERT", settings.ssl_cert},
               {"NAMELENS_DB_SSL_KEY", settings.ssl_key}};
  for (const auto& f : files)
    if (f.path && !tls_file_ok(f.what, f.path)) ok = false;
  // Any TLS setting asks for TLS; NAMELENS_DB_SSL_VERIFY=1 alone verifies
  // the server against the system's CAs.
  settings.tls = settings.ssl_ca || settings.ssl_cert || settings.ssl_key ||
                 settings.ssl_verify_text;
  if (settings.tls && !settings.ssl_verify)
    LOG(for_check ? LV_NOTICE : LV_WARNING, "%s",
        settings.ssl_ca ? "database TLS: NAMELENS_DB_SSL_VERIFY=0: the server's certificate is "
                          "not checked against its name"
                        : "database TLS: NAMELENS_DB_SSL_VERIFY=0 without NAMELENS_DB_SSL_CA: "
                          "the server's certificate is not checked at all");
  if (settings.gateway) {
    if (!gateway_name_ok(settings.gateway)) {
      LOG(LV_ERR_NOERRNO,
          "NAMELENS_DB_GATEWAY [%s] is not a gateway name (1-64 printable ASCII characters, "
          "no spaces)",
          settings.gateway);
      ok = false;
    }
    settings.gateway_len = strlen(settings.gateway);
  }
  settings.retention_days = 0;
  if (settings.retention_text) {
    const long days = whole_number(settings.retention_text, 1, 36500);
    if (days < 0) {
      LOG(LV_ERR_NOERRNO, "NAMELENS_DB_RETENTION_DAYS [%s] is not a number of days (1-36500)",
          settings.retention_text);
      ok = false;
    } else {
      settings.retention_days = static_cast<unsigned>(days);
    }
  }
  settings.verdict = ok ? 1 : -1;
  return ok;
}

// Where the settings lead, for log lines: "host:port over TLS" or the
// socket's path.
std::string target_text() {
  if (!settings.host) return std::string(settings.socket);
  std::string t = settings.host;
  t += ":" + std::to_string(settings.port ? settings.port : 3306u);
  if (settings.tls)
    t += settings.ssl_verify ? " over TLS"
         : settings.ssl_ca   ? " over TLS (name not checked)"
                             : " over TLS (certificate not checked)";
  return t;
}

// A password file holds the password on its first line; a longer file is
// not a password file.
constexpr size_t PASSWORD_FILE_MAX = 4096;

// The password in the file at path (a regular file, its first line without
// the line end), or null after an ERR line naming the file. "" is a valid
// password (none).
char* read_password_file(const char* path, const char* what) {
  const int fd = open_regular_file(path, PASSWORD_FILE_MAX);
  if (fd < 0) {
    LOG(LV_ERR, "database password %s [%s] cannot be read", what, path);
    return nullptr;
  }
  char buf[PASSWORD_FILE_MAX + 1];
  size_t got = 0;
  while (got < PASSWORD_FILE_MAX) {
    const ssize_t n = read(fd, buf + got, PASSWORD_FILE_MAX - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  buf[got] = '\0';
  buf[strcspn(buf, "\r\n")] = '\0';
  char* password = g_strdup(buf);
  // The copy on the stack goes with this call.
  explicit_bzero(buf, sizeof buf);
  return password;
}

// Takes a variable out of the environment so that no command the rules
// start inherits it, and blanks its text where it stands: unsetenv only
// unlinks it, and the process's initial environment, where it still was,
// stays readable in /proc/PID/environ.
void scrub_env(const char* name) {
  if (char* v = getenv(name)) explicit_bzero(v, strlen(v));
  (void)unsetenv(name);
}

// Writer state after the set-up: whether the connection is up, whether an
// outage has been reported and its end not yet (in_outage), when the last
// reconnection was tried, and the records dropped since the outage began
// (by the writer, and by db_queue while it was full: full_at_loss is its
// count when the outage began).
bool connected = false;
bool in_outage = false;
double last_attempt = 0;
uint64_t dropped_since_loss = 0;
uint64_t full_at_loss = 0;

// Every change of `connected` is published for the stats file.
void set_connected(bool up) {
  connected = up;
  dblog::link_up.store(up, std::memory_order_relaxed);
}
// The server's thread of a connection given up in the middle of a
// statement, or 0. The statement goes on there: a MyISAM insert on a full
// disk waits for space, and every later insert waits behind it for the
// table lock. The next connection ends it (end_stuck_thread), so that the
// server does not collect one stuck thread per reconnection.
unsigned long stuck_thread = 0;

// What the current connection's server and tables allow: bulk execution
// (MariaDB 10.2 and later; without it query inserts go one per statement),
// and the widths of the text columns, against which a record's texts are
// held before they go into a batch.
bool bulk_supported = false;
unsigned long log_query_width = 0;
unsigned long ipset_query_width = 0;
unsigned long ipset_name_width = 0;

// The batch statements of the current connection (closed with the others).
MYSQL_STMT* stmt_bulk = nullptr;        // query inserts, bulk
MYSQL_STMT* stmt_bulk_ipset = nullptr;  // ipset inserts, bulk
MYSQL_STMT* stmt_joined[joined_count] = {};
MYSQL_STMT* stmt_purge[purge_count] = {};

// The gateway name as the last parameter of every statement that has one.
MYSQL_BIND gateway_bind;

// The writer's working space for one batch, made by db_init (log thread,
// before the writer exists) and freed by db_free (after it has ended).
struct batch_space {
  // The order of a batch's DNS records by key, then queue position.
  struct keyed_record {
    uint64_t key;   // src_ip, dst_ip
    uint32_t key2;  // src_port, id
    uint32_t at;    // position in the batch
  } keyed[DB_BATCH_MAX];
  uint32_t slot[DB_BATCH_MAX];
  void* picked[DB_BATCH_MAX];
  // Column arrays of a bulk execution.
  MYSQL_TIME* time[DB_BATCH_MAX];
  char* src[DB_BATCH_MAX];
  char* dst[DB_BATCH_MAX];
  char* query[DB_BATCH_MAX];
  char* ipset[DB_BATCH_MAX];
  char* gateway[DB_BATCH_MAX];
  unsigned long src_len[DB_BATCH_MAX];
  unsigned long dst_len[DB_BATCH_MAX];
  unsigned long query_len[DB_BATCH_MAX];
  unsigned long ipset_len[DB_BATCH_MAX];
  unsigned long gateway_len[DB_BATCH_MAX];
  uint16_t port[DB_BATCH_MAX];
  uint16_t id[DB_BATCH_MAX];
  // Parameters of the largest joined update: six per response, the gateway.
  MYSQL_BIND joined[6 * DB_BATCH_MAX + 1];
};
batch_space* space = nullptr;

// Retention: the running pass's cut-off, the statement it is at, and the
// rows it has removed.
bool purge_running = false;
MYSQL_TIME purge_before;
size_t purge_at = 0;
uint64_t purged = 0;

// The client library's errors that mean the connection is gone, and the
// server's that mean it is going or has forgotten our statements (a
// restarted server knows none of them).
bool connection_error(unsigned err) {
  switch (err) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_COMMANDS_OUT_OF_SYNC:
    case CR_ERR_NET_READ:
    case CR_ERR_NET_WRITE:
    case CR_SSL_CONNECTION_ERROR:
    case ER_SERVER_SHUTDOWN:
    case ER_CONNECTION_KILLED:
    case ER_UNKNOWN_STMT_HANDLER:
    case ER_NET_READ_ERROR:
    case ER_NET_READ_INTERRUPTED:
    case ER_NET_ERROR_ON_WRITE:
    case ER_NET_WRITE_INTERRUPTED:
      return true;
    default:
      return false;
  }
}

// The server's errors that mean our tables or the database itself have
// gone (dropped, or the database dropped and made again): no record can be
// written until the tables are created again, which a new connection does.
bool schema_error(unsigned err) {
  switch (err) {
    case ER_NO_SUCH_TABLE:
    case ER_NO_SUCH_TABLE_IN_ENGINE:
    case ER_BAD_DB_ERROR:
    case ER_NO_DB_ERROR:
      return true;
    default:
      return false;
  }
}

// Remembers the current connection's server thread when err says the
// connection was lost: its statement may still run on the server.
void note_lost(unsigned err) {
  if (mysql && connection_error(err)) stuck_thread = mysql_thread_id(mysql);
}

// Closes the statements and the connection, each one that exists.
void close_all() {
  auto close_stmt = [](MYSQL_STMT** s) {
    if (*s) {
      (void)mysql_stmt_close(*s);
      *s = nullptr;
    }
  };
  for (MYSQL_STMT** s : {&stmt, &stmt_u, &stmt_ipset, &stmt_bulk, &stmt_bulk_ipset})
    close_stmt(s);
  for (MYSQL_STMT*& s : stmt_joined) close_stmt(&s);
  for (MYSQL_STMT*& s : stmt_purge) close_stmt(&s);
  if (mysql) {
    mysql_close(mysql);
    mysql = nullptr;
  }
}

// Makes one statement; on failure logs "<label>:<error>" unless quiet, and
// *err gets the error number (0 for a wrong parameter count).
MYSQL_STMT* prepare(const char* label, const char* text, unsigned long params, bool quiet,
                    unsigned* err) {
  MYSQL_STMT* s = mysql_stmt_init(mysql);
  if (!s) {
    *err = mysql_errno(mysql);
    if (!quiet) LOG(LV_ERR_NOERRNO, "%s:%s", label, mysql_error(mysql));
    return nullptr;
  }
  if (mysql_stmt_prepare(s, text, strlen(text)) != 0) {
    *err = mysql_stmt_errno(s);
    if (!quiet) LOG(LV_ERR_NOERRNO, "%s:%s", label, mysql_stmt_error(s));
    (void)mysql_stmt_close(s);
    return nullptr;
  }
  // The records carry exactly this many descriptors; a statement that wants
  // another count would read past them.
  if (mysql_stmt_param_count(s) != params) {
    *err = 0;
    if (!quiet)
      LOG(LV_ERR_NOERRNO, "%s:%lu parameters, not %lu", label, mysql_stmt_param_count(s), params);
    (void)mysql_stmt_close(s);
    return nullptr;
  }
  return s;
}

// A new connection with the settings db_settings_load read and the given
// read timeout, or null (logged unless quiet). The settings have passed
// settings_ok.
MYSQL* connect_db(unsigned read_timeout, bool quiet) {
  mysql_ptr m(mysql_init(nullptr));
  if (!m) {
    if (!quiet) LOG(LV_ERR_NOERRNO, "Couldn't connect to engine:(%s)", "mysql_init() failed");
    return nullptr;
  }
  const unsigned timeout = DB_TIMEOUT_SECONDS;
  (void)mysql_options(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  (void)mysql_options(m.get(), MYSQL_OPT_READ_TIMEOUT, &read_timeout);
  (void)mysql_options(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &timeout);
  // The library's own reconnection would silently drop the prepared
  // statements; the writer reconnects itself and prepares them again.
  const my_bool no = 0;
  (void)mysql_options(m.get(), MYSQL_OPT_RECONNECT, &no);
  if (settings.host) {
    // TCP even for "localhost", which the library would take for the socket.
    const unsigned tcp = MYSQL_PROTOCOL_TCP;
    (void)mysql_options(m.get(), MYSQL_OPT_PROTOCOL, &tcp);
  }
  if (settings.tls) {
    if (settings.ssl_ca) (void)mysql_options(m.get(), MYSQL_OPT_SSL_CA, settings.ssl_ca);
    if (settings.ssl_cert) (void)mysql_options(m.get(), MYSQL_OPT_SSL_CERT, settings.ssl_cert);
    if (settings.ssl_key) (void)mysql_options(m.get(), MYSQL_OPT_SSL_KEY, settings.ssl_key);
    // TLS or no connection: a server without it is refused, never used in
    // the clear.
    const my_bool yes = 1;
    (void)mysql_options(m.get(), MYSQL_OPT_SSL_ENFORCE, &yes);
    const my_bool verify = settings.ssl_verify ? 1 : 0;
    (void)mysql_options(m.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }

  // The password goes to the connect call and nowhere else.
  if (!mysql_real_connect(m.get(), settings.host, settings.user, settings.password,
                          settings.name, settings.port, settings.host ? nullptr : settings.socket,
                          0)) {
    if (!quiet) LOG(LV_ERR_NOERRNO, "Couldn't connect to engine:(%s)", mysql_error(m.get()));
    return nullptr;
  }
  // Commands that the rules start must not inherit the connection.
  const int fd = static_cast<int>(mysql_get_socket(m.get()));
  if (fd >= 0) (void)set_cloexec(fd);
  return m.release();
}

// Settles the server thread of the connection lost before this one
// (stuck_thread) before a new connection touches the tables. The thread
// counts only while it runs one of our statements for our user in our
// database: a server restarted meanwhile hands the same ids to other
// clients, whose connections must stay. While it runs, this connection
// opens no table -- whatever blocks that thread (a lock, a full disk)
// would block this one as well, and the next, one stuck thread per
// reconnection -- and the thread is ended, unless it waits for disk space:
// that one holds the table and goes on by itself once there is space,
// whereas a MyISAM write ended there leaves the index corrupt (MariaDB
// 10.11 then crashed on the next UPDATE). Returns 0 once there is no such
// thread (or it cannot be ended), 1 while there is (the caller tries again
// later), -1 when this connection failed meanwhile.
int settle_stuck_thread() {
  if (!stuck_thread) return 0;
  char sql[512];
  snprintf(sql, sizeof sql,
           "SELECT COALESCE(p.STATE, '') LIKE 'Waiting for%%space%%' FROM "
           "information_schema.PROCESSLIST p JOIN information_schema.PROCESSLIST me ON "
           "me.ID=CONNECTION_ID() WHERE p.ID=%lu AND p.ID<>me.ID AND p.USER=me.USER AND "
           "p.DB<=>me.DB AND p.INFO LIKE '%%namelens\\_%%'",
           stuck_thread);
  result_ptr found(mysql_query(mysql, sql) == 0 ? mysql_store_result(mysql) : nullptr);
  if (!found) {
    if (connection_error(mysql_errno(mysql))) return -1;
    // A server that cannot answer this must not keep the log away for good.
    LOG(LV_DEBUG, "server thread %lu of the lost connection: %s", stuck_thread,
        mysql_error(mysql));
    stuck_thread = 0;
    return 0;
  }
  MYSQL_ROW row = mysql_fetch_row(found.get());
  if (!row) {
    stuck_thread = 0;
    return 0;
  }
  if (row[0] && strcmp(row[0], "1") == 0) {
    LOG(LV_DEBUG, "server thread %lu of the lost connection waits for disk space", stuck_thread);
    return 1;
  }
  snprintf(sql, sizeof sql, "KILL CONNECTION %lu", stuck_thread);
  if (mysql_query(mysql, sql) == 0) {
    LOG(LV_DEBUG, "ended server thread %lu of the lost connection", stuck_thread);
    return 1;
  }
  const unsigned err = mysql_errno(mysql);
  if (connection_error(err)) return -1;
  if (err != ER_NO_SUCH_THREAD)
    LOG(LV_DEBUG, "KILL CONNECTION %lu: %s", stuck_thread, mysql_error(mysql));
  stuck_thread = 0;
  return 0;
}

// The text columns of our two tables as the server has them.
struct table_columns {
  unsigned long query_width[2];  // 0: no such column (or no such table)
  unsigned long ipset_width;
  const char* query_type[2];     // owned by the result
  bool gateway[2];
  // The address columns: src_ip of both tables, dst_ip of namelens_log.
  unsigned long addr_width[2][2];  // [table][0: src_ip, 1: dst_ip]; 0: none
  const char* addr_type[2][2];
};

// Bytes of an IPv6 address: what the address columns need with --ipv6.
constexpr unsigned long ADDR6_BYTES = 16;
constexpr const char* ADDR_COLUMNS[2] = {"src_ip", "dst_ip"};

// Reads the columns into *c, keeping the result that holds the texts in
// *hold; false on failure (logged unless quiet).
bool read_columns(table_columns* c, result_ptr* hold, bool quiet) {
  *c = table_columns{};
  char sql[384];
  snprintf(sql, sizeof sql,
           "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, CHARACTER_MAXIMUM_LENGTH FROM "
           "information_schema.COLUMNS WHERE TABLE_SCHEMA=DATABASE() AND TABLE_NAME IN "
           "('%s','%s') AND COLUMN_NAME IN ('query','ipset','gateway','src_ip','dst_ip')",
           query_tables[0], query_tables[1]);
  if (mysql_query(mysql, sql) != 0 || !(hold->reset(mysql_store_result(mysql)), *hold)) {
    if (!quiet) LOG(LV_ERR_NOERRNO, "%s", mysql_error(mysql));
    return false;
  }
  while (MYSQL_ROW row = mysql_fetch_row(hold->get())) {
    if (!row[0] || !row[1]) continue;
    const int table = strcmp(row[0], query_tables[0]) == 0 ? 0 : 1;
    const unsigned long width = row[3] ? strtoul(row[3], nullptr, 10) : 0;
    if (strcmp(row[1], "query") == 0) {
      c->query_width[table] = width;
      c->query_type[table] = row[2] ? row[2] : "";
    } else if (strcmp(row[1], "ipset") == 0 && table == 1) {
      c->ipset_width = width;
    } else if (strcmp(row[1], "gateway") == 0) {
      c->gateway[table] = true;
    } else {
      const int col = strcmp(row[1], "src_ip") == 0 ? 0 : 1;
      c->addr_width[table][col] = width;
      c->addr_type[table][col] = row[2] ? row[2] : "";
    }
  }
  return true;
}

// At start, once per table: a `query` column narrower than the longest
// name text (the tinytext of older tables, or a short varchar) refuses long
// names, so that a client could keep its queries out of the log: it is
// widened. With a gateway name, a table without the `gateway` column gets
// it. Both on a connection of their own whose read timeout allows for the
// copy of a large table. Failures are logged; start-up goes on (a table
// without its gateway column then fails at the statements).
void adapt_tables(table_columns* c) {
  mysql_ptr wide;
  auto alter = [&](const char* sql) {
    if (!wide) wide.reset(connect_db(DB_WIDEN_TIMEOUT_SECONDS, false));
    if (!wide) return false;
    return mysql_query(wide.get(), sql) == 0;
  };
  for (int t = 0; t < 2; ++t) {
    const char* table = query_tables[t];
    if (c->query_width[t] && c->query_width[t] < query_text_max) {
      LOG(LV_INFO, "widening column %s.query (%s) to text", table, c->query_type[t]);
      char sql[128];
      snprintf(sql, sizeof sql,
               "ALTER TABLE `%s` MODIFY `query` text character set ascii NOT NULL", table);
      if (!alter(sql)) {
        LOG(LV_ERR_NOERRNO, "widening column %s.query:(%s)", table,
            wide ? mysql_error(wide.get()) : "no connection");
      } else {
        LOG(LV_NOTICE, "widened column %s.query from %s to text", table, c->query_type[t]);
        c->query_width[t] = 65535;
      }
    }
    // --ipv6: an address column narrower than an IPv6 address would cut
    // or refuse the rows of IPv6 clients. IPv4 rows keep their 4 bytes.
    for (int col = 0; configs.ipv6 && col < 2; ++col) {
      const unsigned long w = c->addr_width[t][col];
      if (w == 0 || w >= ADDR6_BYTES) continue;
      const char* name = ADDR_COLUMNS[col];
      LOG(LV_INFO, "widening column %s.%s (%s) to varbinary(16)", table, name,
          c->addr_type[t][col]);
      char sql[160];
      snprintf(sql, sizeof sql,
               "ALTER TABLE `%s` MODIFY `%s` varbinary(16) NOT NULL default '0'", table, name);
      if (!alter(sql)) {
        LOG(LV_ERR_NOERRNO, "widening column %s.%s:(%s)", table, name,
            wide ? mysql_error(wide.get()) : "no connection");
      } else {
        LOG(LV_NOTICE, "widened column %s.%s from %s to varbinary(16) for IPv6 addresses", table,
            name, c->addr_type[t][col]);
        c->addr_width[t][col] = ADDR6_BYTES;
      }
    }
    if (settings.gateway && !c->gateway[t]) {
      LOG(LV_INFO, "adding column %s.gateway", table);
      char sql[192];
      snprintf(sql, sizeof sql, add_gateway_column, table);
      if (!alter(sql)) {
        LOG(LV_ERR_NOERRNO, "adding column %s.gateway:(%s)", table,
            wide ? mysql_error(wide.get()) : "no connection");
      } else {
        LOG(LV_NOTICE, "added column %s.gateway for NAMELENS_DB_GATEWAY", table);
        c->gateway[t] = true;
      }
    }
  }
}

// The joined update for `rows` responses.
std::string joined_update_text(unsigned rows) {
  std::string t = "UPDATE IGNORE namelens_log l JOIN (SELECT ? r,? ip,? port,? dip,? id,? q";
  for (unsigned i = 1; i < rows; ++i) t += " UNION ALL SELECT ?,?,?,?,?,?";
  // A parameter in a derived table is text of the connection's character
  // set, which the server does not compare with the ASCII column by itself;
  // the batch holds ASCII names only, so the conversion changes nothing.
  t += ") v ON l.r_datetime=0 AND l.src_ip=v.ip AND l.src_port=v.port AND l.dst_ip=v.dip AND "
       "l.id=v.id AND l.query=CONVERT(v.q USING ascii)";
  if (settings.gateway) t += " AND l.gateway=?";
  t += " SET l.r_datetime=v.r";
  return t;
}

// Prepares every statement of a connection; false after the first failure
// (its error number in *err).
bool prepare_all(bool quiet, unsigned* err) {
  const unsigned long g = settings.gateway ? 1 : 0;
  stmt = prepare("stmt", g ? insert_query_gateway : insert_query, 6 + g, quiet, err);
  if (!stmt) return false;
  stmt_u = prepare("stmt_u", g ? update_response_gateway : update_response, 6 + g, quiet, err);
  if (!stmt_u) return false;
  stmt_ipset = prepare("stmt_ipset", g ? insert_ipset_gateway : insert_ipset, 4 + g, quiet, err);
  if (!stmt_ipset) return false;
  if (bulk_supported) {
    stmt_bulk = prepare("stmt", g ? bulk_insert_query_gateway : bulk_insert_query, 6 + g, quiet,
                        err);
    if (!stmt_bulk) return false;
    stmt_bulk_ipset = prepare("stmt_ipset", g ? insert_ipset_gateway : insert_ipset, 4 + g,
                              quiet, err);
    if (!stmt_bulk_ipset) return false;
  }
  for (size_t i = 0; i < joined_count; ++i) {
    const std::string text = joined_update_text(joined_sizes[i]);
    stmt_joined[i] = prepare("stmt_u", text.c_str(), 6ul * joined_sizes[i] + g, quiet, err);
    if (!stmt_joined[i]) return false;
  }
  if (settings.retention_days) {
    for (size_t i = 0; i < purge_count; ++i) {
      const std::string text = purge_texts[i] + std::to_string(DB_RETENTION_SLICE_ROWS);
      stmt_purge[i] = prepare("retention", text.c_str(), 1, quiet, err);
      if (!stmt_purge[i]) return false;
    }
  }
  return true;
}

// Connects, settles the thread a lost connection left on the server, ensures
// the tables (at start also their columns), learns what the server and the
// tables allow and prepares the statements. quiet: log nothing
// (reconnection attempts, which run once per second while the server is
// away). Returns 0 or -1; on -1 whatever was made stays for close_all, and a
// connection lost on the way is noted.
int open_all(bool quiet, bool at_start) {
  mysql = connect_db(DB_TIMEOUT_SECONDS, quiet);
  if (!mysql) return -1;
  if (settle_stuck_thread() != 0) return -1;

  const bool g = settings.gateway != nullptr;
  // With --ipv6 the tables made here have room for IPv6 addresses.
  std::string create_log = g ? create_log_table_gateway : create_log_table;
  std::string create_ipset = g ? create_ipset_table_gateway : create_ipset_table;
  if (configs.ipv6) {
    for (std::string* t : {&create_log, &create_ipset})
      for (size_t at; (at = t->find("varbinary(4)")) != std::string::npos;)
        t->replace(at, 12, "varbinary(16)");
  }
  if (mysql_query(mysql, create_log.c_str()) != 0 ||
      mysql_query(mysql, create_ipset.c_str()) != 0) {
    if (!quiet) LOG(LV_ERR_NOERRNO, "%s", mysql_error(mysql));
    note_lost(mysql_errno(mysql));
    return -1;
  }
  // Every refusal of a batch is a warning of its statement: the server must
  // keep them all.
  char sql[64];
  snprintf(sql, sizeof sql, "SET SESSION max_error_count=%u", DB_BATCH_MAX);
  if (mysql_query(mysql, sql) != 0) {
    note_lost(mysql_errno(mysql));
    if (connection_error(mysql_errno(mysql))) return -1;
    LOG(LV_DEBUG, "%s: %s", sql, mysql_error(mysql));
  }
  table_columns columns;
  result_ptr texts;
  if (!read_columns(&columns, &texts, quiet)) {
    note_lost(mysql_errno(mysql));
    return -1;
  }
  if (at_start) adapt_tables(&columns);
  log_query_width = columns.query_width[0];
  ipset_query_width = columns.query_width[1];
  ipset_name_width = columns.ipset_width;

  unsigned long server_caps = 0, extended_caps = 0;
  (void)mariadb_get_infov(mysql, MARIADB_CONNECTION_SERVER_CAPABILITIES, &server_caps);
  (void)mariadb_get_infov(mysql, MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &extended_caps);
  bulk_supported = !(server_caps & CLIENT_MYSQL) &&
                   (extended_caps & (MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32)) != 0;
  if (at_start && !bulk_supported)
    LOG(LV_NOTICE, "the database server has no bulk execution: one query insert per statement");

  unsigned err = 0;
  if (!prepare_all(quiet, &err)) {
    note_lost(err);
    return -1;
  }
  return 0;
}

// The client library (and OpenSSL under it) initialised; false when the
// library refused.
bool library_ready() {
  // The client library initialises OpenSSL, and would register OpenSSL's
  // clean-up as an exit handler after cleanup: it would then run first,
  // while the log thread may still hold OpenSSL state that nothing frees
  // once OpenSSL is gone. Without that handler the state goes with the
  // thread, and the process exit takes the rest.
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  return mysql_library_init(0, nullptr, nullptr) == 0;
}

// Counts records dropped for want of a working connection; -1.
int drop_offline(size_t count) {
  dropped_since_loss += count;
  dblog::dropped_offline.fetch_add(count, std::memory_order_relaxed);
  return -1;
}

// A connection for the next statement: the current one, or (with
// may_reconnect, at most once per second from the last attempt's start)
// a new one.
bool ensure_connected(bool may_reconnect) {
  if (connected) return true;
  const double now = dblog::monotonic_seconds();
  if (may_reconnect && now - last_attempt >= 1.0) {
    last_attempt = now;
    // The old connection was closed when it failed: one at a time.
    close_all();
    set_connected(open_all(true, false) == 0);
    if (!connected) close_all();
  }
  return connected;
}

// A failure (error number and text) of a statement or query: an outage (the
// connection or the schema gone; one ERR line per outage, everything closed,
// `count` records dropped, -1), or a refusal of its `count` records (one ERR
// line "<label>:<error>", the statement reset for its next use, 0).
int failed(unsigned err, const char* text, const char* label, size_t count, MYSQL_STMT* s) {
  const bool lost = connection_error(err);
  if (lost || schema_error(err)) {
    // One line per outage, however many connections it takes to end it.
    if (!in_outage) {
      LOG(LV_ERR_NOERRNO, "database %s lost:(%s)", lost ? "connection" : "schema", text);
      in_outage = true;
      dropped_since_loss = 0;
      full_at_loss = dblog_counters_get().dropped_full;
    }
    // Nothing more goes to this connection; the next batch (after a
    // second) tries a new one, which creates the tables again.
    note_lost(err);
    close_all();
    set_connected(false);
    return drop_offline(count);
  }
  if (count == 1)
    LOG(LV_ERR_NOERRNO, "%s:%s", label, text);
  else
    LOG(LV_ERR_NOERRNO, "%s:%s (%zu records)", label, text, count);
  dblog::refused.fetch_add(count, std::memory_order_relaxed);
  // Clears the refused execution's state on both sides for the next use.
  if (s) (void)mysql_stmt_reset(s);
  return 0;
}

int statement_failed(MYSQL_STMT* s, const char* label, size_t count) {
  return failed(mysql_stmt_errno(s), mysql_stmt_error(s), label, count, s);
}

// A statement went through for `count` records (refused ones not counted).
void statement_done(uint64_t count) {
  // Only a write that went through ends an outage: a connection that opens
  // and then times out again is the same outage.
  if (in_outage) {
    const uint64_t full = dblog_counters_get().dropped_full - full_at_loss;
    LOG(LV_NOTICE, "database connection back: %llu records dropped while it was lost",
        static_cast<unsigned long long>(dropped_since_loss + full));
    in_outage = false;
    dropped_since_loss = 0;
  }
  dblog::written.fetch_add(count, std::memory_order_relaxed);
}

// The refusals of the batch statement that has just run, each a warning
// with the text a refused single statement has: one ERR line
// "<label>:<text>" per duplicate key. Other warnings (none are expected:
// the texts were checked) go to DEBUG. Returns the number of duplicates, or
// -1 when the connection went meanwhile (an outage).
int report_refusals(const char* label) {
  if (mysql_query(mysql, "SHOW WARNINGS") != 0) {
    const unsigned err = mysql_errno(mysql);
    if (connection_error(err)) return failed(err, mysql_error(mysql), label, 0, nullptr);
    LOG(LV_DEBUG, "SHOW WARNINGS: %s", mysql_error(mysql));
    return 0;
  }
  result_ptr res(mysql_store_result(mysql));
  int duplicates = 0;
  while (MYSQL_ROW row = res ? mysql_fetch_row(res.get()) : nullptr) {
    const unsigned code = row[1] ? static_cast<unsigned>(strtoul(row[1], nullptr, 10)) : 0;
    const char* text = row[2] ? row[2] : "";
    if (code == ER_DUP_ENTRY) {
      LOG(LV_ERR_NOERRNO, "%s:%s", label, text);
      ++duplicates;
    } else {
      LOG(LV_DEBUG, "%s: warning %u: %s", label, code, text);
    }
  }
  return duplicates;
}

// One record with its own statement, as it always was: bind (with the
// gateway behind the record's parameters), execute. 0, or -1 when the
// connection went.
int write_single(void* record) {
  MYSQL_STMT* s;
  const char* label;
  MYSQL_BIND* params;
  size_t n;
  if (*static_cast<const uint8_t*>(record) == LOG_DATA_IPSET) {
    s = stmt_ipset;
    label = "stmt_ipset";
    params = static_cast<log_data_ipset*>(record)->params;
    n = 4;
  } else {
    auto* r = static_cast<log_data_dns*>(record);
    const bool response = r->flags & LOG_DATA_QR;
    s = response ? stmt_u : stmt;
    label = response ? "R" : "Q";
    params = r->params;
    n = 6;
  }
  MYSQL_BIND with_gateway[7];
  if (settings.gateway) {
    memcpy(with_gateway, params, n * sizeof(MYSQL_BIND));
    with_gateway[n] = gateway_bind;
    params = with_gateway;
  }
  if (mysql_stmt_bind_param(s, params) != 0 || mysql_stmt_execute(s) != 0)
    return statement_failed(s, label, 1);
  // A successful INSERT or UPDATE leaves nothing to reset (no result set, no
  // long data, no cursor), and the client library's reset is a round trip to
  // the server: skipping it here is what keeps the writer near the speed of
  // a bare statement loop.
  statement_done(1);
  return 0;
}

// Runs a bulk execution of `rows` parameter sets already bound in binds.
// 0 (refusals reported), or -1 when the connection went.
int execute_bulk(MYSQL_STMT* s, MYSQL_BIND* binds, unsigned rows, const char* label) {
  if (mysql_stmt_attr_set(s, STMT_ATTR_ARRAY_SIZE, &rows) != 0 ||
      mysql_stmt_bind_param(s, binds) != 0 || mysql_stmt_execute(s) != 0)
    return statement_failed(s, label, rows);
  const uint64_t stored = mysql_stmt_affected_rows(s);
  const uint64_t refused = stored < rows ? rows - stored : 0;
  // The lines first: a record counts as settled once its line is out.
  const int reported = refused ? report_refusals(label) : 0;
  statement_done(rows - refused);
  dblog::refused.fetch_add(refused, std::memory_order_relaxed);
  return reported < 0 ? -1 : 0;
}

MYSQL_BIND column(enum_field_types type, void* buffer, unsigned long* lengths) {
  MYSQL_BIND b;
  memset(&b, 0, sizeof b);
  b.buffer_type = type;
  b.buffer = buffer;
  b.length = lengths;
  return b;
}

// The gateway column of a bulk execution: the same name in every row.
void fill_gateway(unsigned rows) {
  for (unsigned i = 0; i < rows; ++i) {
    space->gateway[i] = settings.gateway;
    space->gateway_len[i] = settings.gateway_len;
  }
}

// Query inserts, in queue order, as one bulk INSERT IGNORE (a single
// record, or a server without bulk execution: one statement each).
int insert_queries(void* const* records, unsigned n) {
  if (n == 1 || !bulk_supported) {
    for (unsigned i = 0; i < n; ++i)
      if (write_single(records[i]) < 0) return drop_offline(n - i - 1);
    return 0;
  }
  batch_space& b = *space;
  for (unsigned i = 0; i < n; ++i) {
    auto* r = static_cast<log_data_dns*>(records[i]);
    b.time[i] = &r->datetime;
    b.src[i] = reinterpret_cast<char*>(r->src_ip);
    b.src_len[i] = r->params[1].buffer_length;  // 4, or 16 for IPv6
    b.port[i] = r->src_port;
    b.dst[i] = reinterpret_cast<char*>(r->dst_ip);
    b.dst_len[i] = r->params[3].buffer_length;
    b.id[i] = r->id;
    b.query[i] = r->query;
    b.query_len[i] = r->query_len;
  }
  MYSQL_BIND binds[7] = {
      column(MYSQL_TYPE_DATETIME, b.time, nullptr),
      column(MYSQL_TYPE_BLOB, b.src, b.src_len),
      column(MYSQL_TYPE_SHORT, b.port, nullptr),
      column(MYSQL_TYPE_BLOB, b.dst, b.dst_len),
      column(MYSQL_TYPE_SHORT, b.id, nullptr),
      column(MYSQL_TYPE_STRING, b.query, b.query_len),
      column(MYSQL_TYPE_STRING, b.gateway, b.gateway_len),
  };
  binds[2].is_unsigned = 1;
  binds[4].is_unsigned = 1;
  if (settings.gateway) fill_gateway(n);
  return execute_bulk(stmt_bulk, binds, n, "Q");
}

// ipset inserts, in queue order, as one bulk INSERT.
int insert_ipsets(void* const* records, unsigned n) {
  if (n == 1 || !bulk_supported) {
    for (unsigned i = 0; i < n; ++i)
      if (write_single(records[i]) < 0) return drop_offline(n - i - 1);
    return 0;
  }
  batch_space& b = *space;
  for (unsigned i = 0; i < n; ++i) {
    auto* r = static_cast<log_data_ipset*>(records[i]);
    b.time[i] = &r->datetime;
    b.src[i] = reinterpret_cast<char*>(r->src_ip);
    b.src_len[i] = r->params[1].buffer_length;
    b.query[i] = r->query;
    b.query_len[i] = r->query_len;
    b.ipset[i] = r->ipset;
    b.ipset_len[i] = r->ipset_len;
  }
  MYSQL_BIND binds[5] = {
      column(MYSQL_TYPE_DATETIME, b.time, nullptr),
      column(MYSQL_TYPE_BLOB, b.src, b.src_len),
      column(MYSQL_TYPE_STRING, b.query, b.query_len),
      column(MYSQL_TYPE_STRING, b.ipset, b.ipset_len),
      column(MYSQL_TYPE_STRING, b.gateway, b.gateway_len),
  };
  if (settings.gateway) fill_gateway(n);
  return execute_bulk(stmt_bulk_ipset, binds, n, "stmt_ipset");
}

// Response updates, at most one per key, as joined UPDATE IGNOREs of the
// smallest prepared size that holds them (a single one: its own statement).
// An update that would give two rows the same key is refused alone and
// reported as the single update's error would be.
int update_responses(void* const* records, unsigned n) {
  if (n == 1) return write_single(records[0]);
  size_t size = 0;
  while (joined_sizes[size] < n) ++size;
  const unsigned rows = joined_sizes[size];
  MYSQL_BIND* binds = space->joined;
  for (unsigned i = 0; i < n; ++i)
    memcpy(binds + 6 * i, static_cast<log_data_dns*>(records[i])->params, 6 * sizeof(MYSQL_BIND));
  MYSQL_BIND null_value;
  memset(&null_value, 0, sizeof null_value);
  null_value.buffer_type = MYSQL_TYPE_NULL;
  for (unsigned i = 6 * n; i < 6 * rows; ++i) binds[i] = null_value;
  if (settings.gateway) binds[6 * rows] = gateway_bind;
  MYSQL_STMT* s = stmt_joined[size];
  if (mysql_stmt_bind_param(s, binds) != 0 || mysql_stmt_execute(s) != 0)
    return statement_failed(s, "R", n);
  // An update that matches nothing is no refusal: only the warnings tell.
  const int refused = mysql_stmt_warning_count(s) > 0 ? report_refusals("R") : 0;
  statement_done(refused > 0 ? n - static_cast<unsigned>(refused) : n);
  if (refused < 0) return -1;
  dblog::refused.fetch_add(static_cast<uint64_t>(refused), std::memory_order_relaxed);
  return 0;
}

// Bytes of a text that the batch statements store as they are: ASCII, as
// the columns' character set is, and no more than the column holds.
bool text_fits(const char* text, unsigned long len, unsigned long width) {
  if (len > width) return false;
  for (unsigned long i = 0; i < len; ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  return true;
}

// A record whose batch statement stores what its own statement would:
// otherwise (a text the server would convert, truncate or refuse) it goes
// alone, where a strict server refuses it as it always did.
bool batchable(const void* record) {
  if (*static_cast<const uint8_t*>(record) == LOG_DATA_IPSET) {
    const auto* r = static_cast<const log_data_ipset*>(record);
    return text_fits(r->query, r->query_len, ipset_query_width) &&
           text_fits(r->ipset, r->ipset_len, ipset_name_width);
  }
  const auto* r = static_cast<const log_data_dns*>(record);
  return text_fits(r->query, r->query_len, log_query_width);
}

// Writes records that are all batchable: the DNS records slot by slot, then
// the ipset records. 0, or -1 once the connection went (the rest dropped).
int write_group(void* const* records, unsigned n) {
  if (n == 0) return 0;
  batch_space& b = *space;
  unsigned dns = 0;
  for (unsigned i = 0; i < n; ++i) {
    if (*static_cast<const uint8_t*>(records[i]) == LOG_DATA_IPSET) continue;
    const auto* r = static_cast<const log_data_dns*>(records[i]);
    uint64_t key;
    if (r->params[1].buffer_length == ADDR6_BYTES) {
      // IPv6: the 32 address bytes folded (FNV-1a). Records whose keys
      // only fold alike are merely kept in order with each other.
      key = 0xcbf29ce484222325ull;
      for (const uint8_t* p : {r->src_ip, r->dst_ip})
        for (unsigned k = 0; k < ADDR6_BYTES; ++k) key = (key ^ p[k]) * 0x100000001b3ull;
    } else {
      uint32_t src, dst;
      memcpy(&src, r->src_ip, 4);
      memcpy(&dst, r->dst_ip, 4);
      key = static_cast<uint64_t>(src) << 32 | dst;
    }
    b.keyed[dns++] = {key, static_cast<uint32_t>(r->src_port) << 16 | r->id, i};
  }
  // The records of one key side by side, in queue order.
  using keyed_record = batch_space::keyed_record;
  std::sort(b.keyed, b.keyed + dns, [](const keyed_record& x, const keyed_record& y) {
    if (x.key != y.key) return x.key < y.key;
    if (x.key2 != y.key2) return x.key2 < y.key2;
    return x.at < y.at;
  });
  uint32_t slots = 0;
  for (unsigned i = 0; i < dns; ++i) {
    const bool same_key = i > 0 && b.keyed[i].key == b.keyed[i - 1].key &&
                          b.keyed[i].key2 == b.keyed[i - 1].key2;
    const int last = same_key ? static_cast<int>(b.slot[b.keyed[i - 1].at]) : -1;
    const auto* r = static_cast<const log_data_dns*>(records[b.keyed[i].at]);
    const int odd = (r->flags & LOG_DATA_QR) ? 1 : 0;  // updates in odd slots
    int slot = odd;
    // A bulk insert runs its rows in order, so repeated queries of one key
    // share a slot; a joined update does not, so each update of a key has a
    // slot of its own.
    if (last >= 0) slot = last % 2 != odd ? last + 1 : odd ? last + 2 : last;
    b.slot[b.keyed[i].at] = static_cast<uint32_t>(slot);
    slots = std::max(slots, static_cast<uint32_t>(slot) + 1);
  }

  unsigned done = 0;  // records settled, written or refused
  for (uint32_t slot = 0; slot < slots; ++slot) {
    unsigned k = 0;
    for (unsigned i = 0; i < n; ++i)
      if (*static_cast<const uint8_t*>(records[i]) != LOG_DATA_IPSET && b.slot[i] == slot)
        b.picked[k++] = records[i];
    if (k == 0) continue;
    const int r = slot % 2 ? update_responses(b.picked, k) : insert_queries(b.picked, k);
    done += k;
    if (r < 0) return drop_offline(n - done);
  }
  unsigned k = 0;
  for (unsigned i = 0; i < n; ++i)
    if (*static_cast<const uint8_t*>(records[i]) == LOG_DATA_IPSET) b.picked[k++] = records[i];
  if (k && insert_ipsets(b.picked, k) < 0) return -1;
  return 0;
}

// The local time `days` days before now, as a date-time parameter.
MYSQL_TIME days_ago(unsigned days) {
  const time_t then = time(nullptr) - static_cast<time_t>(days) * 86400;
  struct tm tm;
  localtime_r(&then, &tm);
  MYSQL_TIME t{};
  t.year = static_cast<unsigned>(tm.tm_year + 1900);
  t.month = static_cast<unsigned>(tm.tm_mon + 1);
  t.day = static_cast<unsigned>(tm.tm_mday);
  t.hour = static_cast<unsigned>(tm.tm_hour);
  t.minute = static_cast<unsigned>(tm.tm_min);
  t.second = static_cast<unsigned>(tm.tm_sec);
  t.time_type = MYSQL_TIMESTAMP_DATETIME;
  return t;
}

}  // namespace

void db_settings_load() {
  if (settings.loaded) return;
  settings.socket = setting("NAMELENS_DB_SOCKET", "/tmp/mysql.sock");
  settings.user = setting("NAMELENS_DB_USER", "root");
  settings.name = setting("NAMELENS_DB_NAME", "tinyproxy");
  settings.host = optional_setting("NAMELENS_DB_HOST");
  settings.port_text = optional_setting("NAMELENS_DB_PORT");
  settings.ssl_ca = optional_setting("NAMELENS_DB_SSL_CA");
  settings.ssl_cert = optional_setting("NAMELENS_DB_SSL_CERT");
  settings.ssl_key = optional_setting("NAMELENS_DB_SSL_KEY");
  settings.ssl_verify_text = optional_setting("NAMELENS_DB_SSL_VERIFY");
  settings.gateway = optional_setting("NAMELENS_DB_GATEWAY");
  settings.retention_text = optional_setting("NAMELENS_DB_RETENTION_DAYS");
  // The password, first found of: the file NAMELENS_DB_PASSWORD_FILE names,
  // systemd's credential "db_password" (LoadCredential=), the variable
  // NAMELENS_DB_PASSWORD. A file keeps it out of every environment.
  char* password = nullptr;
  const char* file = getenv("NAMELENS_DB_PASSWORD_FILE");
  const char* credentials = getenv("CREDENTIALS_DIRECTORY");
  if (file && *file) {
    password = read_password_file(file, "file");
  } else if (credentials && *credentials) {
    const std::string path = std::string(credentials) + "/db_password";
    if (access(path.c_str(), F_OK) == 0) password = read_password_file(path.c_str(), "credential");
  }
  if (!password) {
    const char* v = getenv("NAMELENS_DB_PASSWORD");
    if (v && *v) password = g_strdup(v);
  }
  if (password && !*password) {
    g_free(password);
    password = nullptr;
  }
  settings.password = password;
  scrub_env("NAMELENS_DB_PASSWORD");
  settings.loaded = true;
}

void db_library_init() { (void)library_ready(); }

int db_check() {
  if (!library_ready()) {
    LOG(LV_ERR_NOERRNO, "Couldn't connect to engine:(%s)", "mysql_library_init() failed");
    return -1;
  }
  db_settings_load();
  if (!settings_ok(true)) return -1;
  mysql_ptr m(connect_db(DB_TIMEOUT_SECONDS, false));
  if (!m) return -1;
  LOG(LV_INFO, "database [%s] reached as [%s] at [%s]", settings.name, settings.user,
      target_text().c_str());
  return 0;
}

int db_init() {
  if (!library_ready()) {
    LOG(LV_ERR_NOERRNO, "Couldn't connect to engine:(%s)", "mysql_library_init() failed");
    return -1;
  }
  db_settings_load();
  if (!settings_ok(false)) {
    LOG(LV_ERR_NOERRNO, "Couldn't connect to engine:(%s)", "bad database settings");
    return -1;
  }
  memset(&gateway_bind, 0, sizeof gateway_bind);
  gateway_bind.buffer_type = MYSQL_TYPE_STRING;
  gateway_bind.buffer = settings.gateway;
  gateway_bind.length = &settings.gateway_len;
  if (!space) space = g_new0(batch_space, 1);
  stuck_thread = 0;
  const int r = open_all(false, true);
  set_connected(r == 0);
  in_outage = false;
  last_attempt = dblog::monotonic_seconds();
  dropped_since_loss = 0;
  purge_running = false;
  if (r == 0) {
    LOG(LV_INFO, "query log as [%s] at [%s]%s%s", settings.user, target_text().c_str(),
        settings.gateway ? ", rows tagged with gateway " : "",
        settings.gateway ? settings.gateway : "");
    if (settings.retention_days)
      LOG(LV_INFO, "retention: rows older than %u days are removed, %u rows per statement",
          settings.retention_days, DB_RETENTION_SLICE_ROWS);
  }
  return r;
}

void db_free() {
  LOG(LV_DEBUG, "%s", "");
  close_all();
  set_connected(false);
  g_free(space);
  space = nullptr;
  mysql_thread_end();
  mysql_library_end();
}

int db_write_batch(void* const* records, size_t n, bool may_reconnect) {
  if (n == 0) return connected ? 0 : -1;
  if (!ensure_connected(may_reconnect)) return drop_offline(n);
  unsigned start = 0;
  const unsigned count = static_cast<unsigned>(std::min<size_t>(n, DB_BATCH_MAX));
  for (unsigned i = 0; i < count; ++i) {
    if (batchable(records[i])) continue;
    // Alone, in its place: what comes before it is written first.
    if (write_group(records + start, i - start) < 0) return drop_offline(n - i);
    if (write_single(records[i]) < 0) return drop_offline(n - i - 1);
    start = i + 1;
  }
  if (write_group(records + start, count - start) < 0) return drop_offline(n - count);
  // Never more than DB_BATCH_MAX at once (the caller pops no more); the
  // rest, if any, is a batch of its own.
  if (n > count) return db_write_batch(records + count, n - count, may_reconnect);
  return 0;
}

unsigned db_retention_days() { return settings.retention_days; }

int db_retention_slice() {
  if (!settings.retention_days || !connected) {
    purge_running = false;
    return -1;
  }
  if (!purge_running) {
    purge_before = days_ago(settings.retention_days);
    purge_at = 0;
    purged = 0;
    purge_running = true;
  }
  MYSQL_STMT* s = stmt_purge[purge_at];
  MYSQL_BIND before;
  memset(&before, 0, sizeof before);
  before.buffer_type = MYSQL_TYPE_DATETIME;
  before.buffer = &purge_before;
  if (mysql_stmt_bind_param(s, &before) != 0 || mysql_stmt_execute(s) != 0) {
    purge_running = false;
    const unsigned err = mysql_stmt_errno(s);
    if (connection_error(err) || schema_error(err)) {
      (void)statement_failed(s, "retention", 0);
    } else {
      LOG(LV_ERR_NOERRNO, "retention:%s", mysql_stmt_error(s));
      (void)mysql_stmt_reset(s);
    }
    return -1;
  }
  const uint64_t removed = mysql_stmt_affected_rows(s);
  purged += removed;
  if (removed >= DB_RETENTION_SLICE_ROWS) return 1;
  if (++purge_at < purge_count) return 1;
  purge_running = false;
  if (purged)
    LOG(LV_INFO, "retention: %llu rows older than %u days removed",
        static_cast<unsigned long long>(purged), settings.retention_days);
  return 0;
}
