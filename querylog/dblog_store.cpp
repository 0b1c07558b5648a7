// The MySQL store of the query log: the connection, the two tables, the
// three prepared statements, and writing one record with them.
//
// The connection is used by one thread at a time: the log thread in db_init,
// then only the writer (which also re-opens it after a loss), then the log
// thread again in db_free once the writer has been joined.
#define LOG_MODULE "dblog"

#include <errmsg.h>
#include <fcntl.h>
#include <mysqld_error.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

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
const char create_log_table[] =
    "CREATE TABLE IF NOT EXISTS `namelens_log` (`q_datetime` datetime NOT NULL default "
    "'0000-00-00 00:00:00',`r_datetime` datetime NOT NULL default '0000-00-00 "
    "00:00:00',`src_ip` varbinary(4) NOT NULL default '0',`src_port` smallint(5) unsigned NOT "
    "NULL default '0',`dst_ip` varbinary(4) NOT NULL default '0',`id` smallint(5) unsigned NOT "
    "NULL default '0',`query` text character set ascii NOT NULL,UNIQUE KEY `packet` "
    "(`r_datetime`, `src_ip`,`src_port`,`dst_ip`,`id`,`query`(64))) ENGINE=MyISAM DEFAULT "
    "CHARSET=utf8;";

const char create_ipset_table[] =
    "CREATE TABLE IF NOT EXISTS `namelens_ipset_log` (`datetime` datetime NOT NULL default "
    "'0000-00-00 00:00:00',`src_ip` varbinary(4) NOT NULL default '0',`query` text "
    "character set ascii NOT NULL,`ipset` tinytext character set ascii NOT NULL) ENGINE=MyISAM "
    "DEFAULT CHARSET=utf8;";

const char insert_query[] =
    "INSERT /*IGNORE*/ INTO namelens_log(q_datetime, src_ip, src_port, dst_ip, id, query) "
    "VALUES(?,?,?,?,?,?)";
const char update_response[] =
    "UPDATE namelens_log SET r_datetime=? WHERE r_datetime=0 AND src_ip=? AND src_port=? AND "
    "dst_ip=? AND id=? AND query=?";
const char insert_ipset[] =
    "INSERT INTO namelens_ipset_log(datetime, src_ip, query, ipset) VALUES(?,?,?,?)";

// The longest text of a question name, without its terminator.
constexpr unsigned long query_text_max = WIRE_NAME_BUFSIZE - 1;

// The tables whose `query` column an older layout may have made narrower,
// as the only names ever spliced into the widening statement.
const char* const query_tables[] = {"namelens_log", "namelens_ipset_log"};

// The connection settings, read once: the password must not stay in the
// environment, which every command the rules start would inherit.
struct db_settings {
  char* socket;
  char* user;
  char* name;
  char* password;  // null for none
  bool loaded;
} settings;

char* setting(const char* name, const char* fallback) {
  const char* v = getenv(name);
  return g_strdup(v ? v : fallback);
}

// A password file holds the password on its first line; a longer file is
// not a password file.
constexpr size_t PASSWORD_FILE_MAX = 4096;

// The password in the file at path (a regular file, its first line without
// the line end), or null after an ERR line naming the file. "" is a valid
// password (none).
char* read_password_file(const char* path, const char* what) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) > PASSWORD_FILE_MAX) {
    if (fd >= 0) {
      close(fd);
      errno = EINVAL;  // not a regular file of a password's size
    }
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
// reconnection was tried, and the records dropped since the outage began.
bool connected = false;
bool in_outage = false;
double last_attempt = 0;
uint64_t dropped_since_loss = 0;
// The server's thread of a connection given up in the middle of a
// statement, or 0. The statement goes on there: a MyISAM insert on a full
// disk waits for space, and every later insert waits behind it for the
// table lock. The next connection ends it (end_stuck_thread), so that the
// server does not collect one stuck thread per reconnection.
unsigned long stuck_thread = 0;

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
  for (MYSQL_STMT** s : {&stmt, &stmt_u, &stmt_ipset}) {
    if (*s) {
      (void)mysql_stmt_close(*s);
      *s = nullptr;
    }
  }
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
// read timeout, or null (logged unless quiet).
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

  db_settings_load();
  // The password goes to the connect call and nowhere else.
  if (!mysql_real_connect(m.get(), nullptr, settings.user, settings.password, settings.name, 0,
                          settings.socket, 0)) {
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

// At start: a `query` column narrower than the longest name text (the
// tinytext of older tables, or a short varchar) refuses long names, so
// that a client could keep its queries out of the log. Widens each such
// column once, on a connection of its own whose read timeout allows for
// the copy of a large table. Failures are logged; start-up goes on (the
// rows whose names fit are written as before).
void widen_query_columns() {
  char sql[384];
  snprintf(sql, sizeof sql,
           "SELECT TABLE_NAME, COLUMN_TYPE FROM information_schema.COLUMNS WHERE "
           "TABLE_SCHEMA=DATABASE() AND TABLE_NAME IN ('%s','%s') AND COLUMN_NAME='query' AND "
           "CHARACTER_MAXIMUM_LENGTH < %lu",
           query_tables[0], query_tables[1], query_text_max);
  if (mysql_query(mysql, sql) != 0) {
    LOG(LV_ERR_NOERRNO, "%s", mysql_error(mysql));
    return;
  }
  result_ptr narrow(mysql_store_result(mysql));
  if (!narrow) {
    LOG(LV_ERR_NOERRNO, "%s", mysql_error(mysql));
    return;
  }
  mysql_ptr wide;
  while (MYSQL_ROW row = mysql_fetch_row(narrow.get())) {
    const char* table = nullptr;
    for (const char* t : query_tables)
      if (row[0] && strcmp(row[0], t) == 0) table = t;
    if (!table) continue;
    if (!wide) {
      wide.reset(connect_db(DB_WIDEN_TIMEOUT_SECONDS, false));
      if (!wide) return;
    }
    LOG(LV_INFO, "widening column %s.query (%s) to text", table, row[1] ? row[1] : "");
    char alter[128];
    snprintf(alter, sizeof alter,
             "ALTER TABLE `%s` MODIFY `query` text character set ascii NOT NULL", table);
    if (mysql_query(wide.get(), alter) != 0)
      LOG(LV_ERR_NOERRNO, "widening column %s.query:(%s)", table, mysql_error(wide.get()));
    else
      LOG(LV_NOTICE, "widened column %s.query from %s to text", table, row[1] ? row[1] : "?");
  }
}

// Connects, settles the thread a lost connection left on the server, ensures
// the tables (at start also their `query` columns) and prepares the
// statements. quiet: log nothing (reconnection attempts, which run once per
// second while the server is away). Returns 0 or -1; on -1 whatever was
// made stays for close_all, and a connection lost on the way is noted.
int open_all(bool quiet, bool at_start) {
  mysql = connect_db(DB_TIMEOUT_SECONDS, quiet);
  if (!mysql) return -1;
  if (settle_stuck_thread() != 0) return -1;

  if (mysql_query(mysql, create_log_table) != 0 || mysql_query(mysql, create_ipset_table) != 0) {
    if (!quiet) LOG(LV_ERR_NOERRNO, "%s", mysql_error(mysql));
    note_lost(mysql_errno(mysql));
    return -1;
  }
  if (at_start) widen_query_columns();
  unsigned err = 0;
  stmt = prepare("stmt", insert_query, 6, quiet, &err);
  if (stmt) stmt_u = prepare("stmt_u", update_response, 6, quiet, &err);
  if (stmt_u) stmt_ipset = prepare("stmt_ipset", insert_ipset, 4, quiet, &err);
  if (!stmt_ipset) {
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

// Counts a record dropped for want of a working connection.
int drop_offline() {
  ++dropped_since_loss;
  dblog::dropped_offline.fetch_add(1, std::memory_order_relaxed);
  return -1;
}

}  // namespace

void db_settings_load() {
  if (settings.loaded) return;
  settings.socket = setting("NAMELENS_DB_SOCKET", "/tmp/mysql.sock");
  settings.user = setting("NAMELENS_DB_USER", "root");
  settings.name = setting("NAMELENS_DB_NAME", "tinyproxy");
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
  MYSQL* m = mysql_init(nullptr);
  if (!m) {
    LOG(LV_ERR_NOERRNO, "Couldn't connect to engine:(%s)", "mysql_init() failed");
    return -1;
  }
  const unsigned timeout = DB_TIMEOUT_SECONDS;
  (void)mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  (void)mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &timeout);
  (void)mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
  int r = 0;
  if (!mysql_real_connect(m, nullptr, settings.user, settings.password, settings.name, 0,
                          settings.socket, 0)) {
    LOG(LV_ERR_NOERRNO, "Couldn't connect to engine:(%s)", mysql_error(m));
    r = -1;
  } else {
    LOG(LV_INFO, "database [%s] reached as [%s] through [%s]", settings.name, settings.user,
        settings.socket);
  }
  mysql_close(m);
  return r;
}

int db_init() {
  if (!library_ready()) {
    LOG(LV_ERR_NOERRNO, "Couldn't connect to engine:(%s)", "mysql_library_init() failed");
    return -1;
  }
  stuck_thread = 0;
  const int r = open_all(false, true);
  connected = r == 0;
  in_outage = false;
  last_attempt = dblog::monotonic_seconds();
  dropped_since_loss = 0;
  return r;
}

void db_free() {
  LOG(LV_DEBUG, "%s", "");
  close_all();
  connected = false;
  mysql_thread_end();
  mysql_library_end();
}

int db_write_record(void* record, bool may_reconnect) {
  if (!connected) {
    if (may_reconnect && dblog::monotonic_seconds() - last_attempt >= 1.0) {
      // The old connection was closed when it failed: one at a time.
      close_all();
      connected = open_all(true, false) == 0;
      if (!connected) close_all();
      last_attempt = dblog::monotonic_seconds();
    }
    if (!connected) return drop_offline();
  }

  MYSQL_STMT* s;
  const char* label;
  MYSQL_BIND* params;
  if (*static_cast<const uint8_t*>(record) == LOG_DATA_IPSET) {
    s = stmt_ipset;
    label = "stmt_ipset";
    params = static_cast<log_data_ipset*>(record)->params;
  } else {
    auto* r = static_cast<log_data_dns*>(record);
    const bool response = r->flags & LOG_DATA_QR;
    s = response ? stmt_u : stmt;
    label = response ? "R" : "Q";
    params = r->params;
  }

  if (mysql_stmt_bind_param(s, params) != 0 || mysql_stmt_execute(s) != 0) {
    const unsigned err = mysql_stmt_errno(s);
    const bool lost = connection_error(err);
    if (lost || schema_error(err)) {
      // One line per outage, however many connections it takes to end it.
      if (!in_outage) {
        LOG(LV_ERR_NOERRNO, "database %s lost:(%s)", lost ? "connection" : "schema",
            mysql_stmt_error(s));
        in_outage = true;
        dropped_since_loss = 0;
      }
      // Nothing more goes to this connection; the next record (after a
      // second) tries a new one, which creates the tables again.
      note_lost(err);
      close_all();
      connected = false;
      last_attempt = dblog::monotonic_seconds();
      return drop_offline();
    }
    LOG(LV_ERR_NOERRNO, "%s:%s", label, mysql_stmt_error(s));
    dblog::refused.fetch_add(1, std::memory_order_relaxed);
    // Clears the refused execution's state on both sides for the next record.
    (void)mysql_stmt_reset(s);
    return 0;
  }
  // Only a write that went through ends an outage: a connection that opens
  // and then times out again is the same outage.
  if (in_outage) {
    LOG(LV_NOTICE, "database connection back: %llu records dropped while it was lost",
        static_cast<unsigned long long>(dropped_since_loss));
    in_outage = false;
    dropped_since_loss = 0;
  }
  // A successful INSERT or UPDATE leaves nothing to reset (no result set, no
  // long data, no cursor), and the client library's reset is a round trip to
  // the server: skipping it here is what keeps the writer near the speed of
  // a bare statement loop.
  dblog::written.fetch_add(1, std::memory_order_relaxed);
  return 0;
}
