// The MySQL store of the query log: the connection, the two tables, the
// three prepared statements, and writing one record with them.
//
// The connection is used by one thread at a time: the log thread in db_init,
// then only the writer (which also re-opens it after a loss), then the log
// thread again in db_free once the writer has been joined.
#define LOG_MODULE "dblog"

#include <errmsg.h>
#include <mysqld_error.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/owned.h"
#include "querylog/dblog.h"
#include "querylog/dblog_internal.h"

MYSQL* mysql = nullptr;
MYSQL_STMT* stmt = nullptr;
MYSQL_STMT* stmt_u = nullptr;
MYSQL_STMT* stmt_ipset = nullptr;

namespace {

const char create_log_table[] =
    "CREATE TABLE IF NOT EXISTS `namelens_log` (`q_datetime` datetime NOT NULL default "
    "'0000-00-00 00:00:00',`r_datetime` datetime NOT NULL default '0000-00-00 "
    "00:00:00',`src_ip` varbinary(4) NOT NULL default '0',`src_port` smallint(5) unsigned NOT "
    "NULL default '0',`dst_ip` varbinary(4) NOT NULL default '0',`id` smallint(5) unsigned NOT "
    "NULL default '0',`query` tinytext character set ascii NOT NULL,UNIQUE KEY `packet` "
    "(`r_datetime`, `src_ip`,`src_port`,`dst_ip`,`id`,`query`(64))) ENGINE=MyISAM DEFAULT "
    "CHARSET=utf8;";

const char create_ipset_table[] =
    "CREATE TABLE IF NOT EXISTS `namelens_ipset_log` (`datetime` datetime NOT NULL default "
    "'0000-00-00 00:00:00',`src_ip` varbinary(4) NOT NULL default '0',`query` tinytext "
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

// Writer state after the set-up: whether the connection is up, when the
// last reconnection was tried, and the records dropped since it was lost.
bool connected = false;
double last_attempt = 0;
uint64_t dropped_since_loss = 0;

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

// Makes one statement; on failure logs "<label>:<error>" unless quiet.
MYSQL_STMT* prepare(const char* label, const char* text, unsigned long params, bool quiet) {
  MYSQL_STMT* s = mysql_stmt_init(mysql);
  if (!s) {
    if (!quiet) LOG(LV_ERR_NOERRNO, "%s:%s", label, mysql_error(mysql));
    return nullptr;
  }
  if (mysql_stmt_prepare(s, text, strlen(text)) != 0) {
    if (!quiet) LOG(LV_ERR_NOERRNO, "%s:%s", label, mysql_stmt_error(s));
    (void)mysql_stmt_close(s);
    return nullptr;
  }
  // The records carry exactly this many descriptors; a statement that wants
  // another count would read past them.
  if (mysql_stmt_param_count(s) != params) {
    if (!quiet)
      LOG(LV_ERR_NOERRNO, "%s:%lu parameters, not %lu", label, mysql_stmt_param_count(s), params);
    (void)mysql_stmt_close(s);
    return nullptr;
  }
  return s;
}

// Connects, ensures the tables and prepares the statements. quiet: log
// nothing (reconnection attempts, which run once per second while the
// server is away). Returns 0 or -1; on -1 whatever was made stays for
// close_all.
int open_all(bool quiet) {
  mysql = mysql_init(nullptr);
  if (!mysql) {
    if (!quiet) LOG(LV_ERR_NOERRNO, "Couldn't connect to engine:(%s)", "mysql_init() failed");
    return -1;
  }
  const unsigned timeout = DB_TIMEOUT_SECONDS;
  (void)mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  (void)mysql_options(mysql, MYSQL_OPT_READ_TIMEOUT, &timeout);
  (void)mysql_options(mysql, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
  // The library's own reconnection would silently drop the prepared
  // statements; the writer reconnects itself and prepares them again.
  const my_bool no = 0;
  (void)mysql_options(mysql, MYSQL_OPT_RECONNECT, &no);

  db_settings_load();
  // The password goes to the connect call and nowhere else.
  if (!mysql_real_connect(mysql, nullptr, settings.user, settings.password, settings.name, 0,
                          settings.socket, 0)) {
    if (!quiet) LOG(LV_ERR_NOERRNO, "Couldn't connect to engine:(%s)", mysql_error(mysql));
    return -1;
  }
  // Commands that the rules start must not inherit the connection.
  const int fd = static_cast<int>(mysql_get_socket(mysql));
  if (fd >= 0) (void)set_cloexec(fd);

  if (mysql_query(mysql, create_log_table) != 0 || mysql_query(mysql, create_ipset_table) != 0) {
    if (!quiet) LOG(LV_ERR_NOERRNO, "%s", mysql_error(mysql));
    return -1;
  }
  stmt = prepare("stmt", insert_query, 6, quiet);
  if (!stmt) return -1;
  stmt_u = prepare("stmt_u", update_response, 6, quiet);
  if (!stmt_u) return -1;
  stmt_ipset = prepare("stmt_ipset", insert_ipset, 4, quiet);
  if (!stmt_ipset) return -1;
  return 0;
}

}  // namespace

void db_settings_load() {
  if (settings.loaded) return;
  settings.socket = setting("NAMELENS_DB_SOCKET", "/tmp/mysql.sock");
  settings.user = setting("NAMELENS_DB_USER", "root");
  settings.name = setting("NAMELENS_DB_NAME", "tinyproxy");
  const char* password = getenv("NAMELENS_DB_PASSWORD");
  settings.password = password && *password ? g_strdup(password) : nullptr;
  (void)unsetenv("NAMELENS_DB_PASSWORD");
  settings.loaded = true;
}

int db_check() {
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  if (mysql_library_init(0, nullptr, nullptr) != 0) {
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
  mysql_library_end();
  return r;
}

int db_init() {
  // The client library initialises OpenSSL here, on the log thread, which
  // would register OpenSSL's clean-up as an exit handler after cleanup: it
  // would then run first, while the log thread still holds OpenSSL state
  // that nothing frees once OpenSSL is gone. Without that handler the state
  // goes with the thread, and the process exit takes the rest.
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  if (mysql_library_init(0, nullptr, nullptr) != 0) {
    LOG(LV_ERR_NOERRNO, "Couldn't connect to engine:(%s)", "mysql_library_init() failed");
    return -1;
  }
  const int r = open_all(false);
  connected = r == 0;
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
    const double now = dblog::monotonic_seconds();
    if (may_reconnect && now - last_attempt >= 1.0) {
      last_attempt = now;
      close_all();
      if (open_all(true) == 0) {
        connected = true;
        LOG(LV_NOTICE, "database connection back: %llu records dropped while it was lost",
            static_cast<unsigned long long>(dropped_since_loss));
        dropped_since_loss = 0;
      } else {
        close_all();
        last_attempt = dblog::monotonic_seconds();
      }
    }
    if (!connected) {
      ++dropped_since_loss;
      dblog::dropped_offline.fetch_add(1, std::memory_order_relaxed);
      return -1;
    }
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
    if (connection_error(mysql_stmt_errno(s))) {
      LOG(LV_ERR_NOERRNO, "database connection lost:(%s)", mysql_stmt_error(s));
      // Nothing more goes to the old connection; the next record (after a
      // second) tries a new one.
      close_all();
      connected = false;
      last_attempt = dblog::monotonic_seconds();
      dropped_since_loss = 1;
      dblog::dropped_offline.fetch_add(1, std::memory_order_relaxed);
      return -1;
    }
    LOG(LV_ERR_NOERRNO, "%s:%s", label, mysql_stmt_error(s));
    dblog::refused.fetch_add(1, std::memory_order_relaxed);
    // Clears the refused execution's state on both sides for the next record.
    (void)mysql_stmt_reset(s);
    return 0;
  }
  // A successful INSERT or UPDATE leaves nothing to reset (no result set, no
  // long data, no cursor), and the client library's reset is a round trip to
  // the server: skipping it here is what keeps the writer near the speed of
  // a bare statement loop.
  dblog::written.fetch_add(1, std::memory_order_relaxed);
  return 0;
}
