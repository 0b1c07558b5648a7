// The query log's threads against a real MariaDB (scripts/mysql-sandbox):
// records written in queue order as rows, coalesced wake-ups while the
// writer is busy, a refused statement with its label, the stop chain, a stop
// that comes while the log thread is still connecting, a failed set-up,
// tables and the database dropped under the writer, and older narrow
// `query` columns widened for the longest names.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/configs.h"
#include "core/log.h"
#include "core/namelens.h"
#include "querylog/dblog.h"
#include "test_util.h"

using test_util::count_of;
using test_util::ip;

namespace {

// This file is tests/unit/querylog/ in the source tree (CMake compiles it
// by its absolute path).
std::string source_dir() {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path()
      .string();
}

// A private MariaDB server in a temporary directory, stopped by PID and
// removed when the object goes.
struct sandbox {
  test_util::temp_dir dir{"nl-qldb"};
  bool up = false;
  sandbox() {
    const std::string cmd = "bash '" + source_dir() + "/scripts/mysql-sandbox' start '" +
                            dir.path + "' nltest >'" + dir.path + "/start.out' 2>&1";
    up = system(cmd.c_str()) == 0;
    if (!up) ADD_FAILURE() << "mysql-sandbox start failed (needs root and mariadb-server): see "
                           << dir.path << "/start.out";
  }
  ~sandbox() {
    const std::string cmd =
        "bash '" + source_dir() + "/scripts/mysql-sandbox' stop '" + dir.path + "' >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "mysql-sandbox stop failed";
  }
  std::string socket() const { return dir.path + "/mysql.sock"; }
};

// A connection of the test's own, for looking at rows and locking tables.
struct peek {
  MYSQL* m = nullptr;
  explicit peek(const std::string& socket) {
    m = mysql_init(nullptr);
    if (!mysql_real_connect(m, nullptr, "root", nullptr, "nltest", 0, socket.c_str(), 0))
      ADD_FAILURE() << "test connection: " << mysql_error(m);
  }
  ~peek() { mysql_close(m); }
  void exec(const std::string& sql) {
    if (mysql_query(m, sql.c_str()) != 0) ADD_FAILURE() << sql << ": " << mysql_error(m);
  }
  // Rows as tab-joined texts; binary columns in hex.
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    if (mysql_query(m, sql.c_str()) != 0) {
      ADD_FAILURE() << sql << ": " << mysql_error(m);
      return out;
    }
    MYSQL_RES* res = mysql_store_result(m);
    if (!res) return out;
    const unsigned n = mysql_num_fields(res);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      std::string line;
      for (unsigned i = 0; i < n; ++i) line += (i ? "\t" : "") + std::string(row[i] ? row[i] : "NULL");
      out.push_back(line);
    }
    mysql_free_result(res);
    return out;
  }
  size_t count(const std::string& table) {
    const auto r = rows("SELECT COUNT(*) FROM " + table);
    return r.empty() ? 0 : std::stoul(r[0]);
  }
  // Rows matching `where` in table, or -1 while the table (or the database)
  // is missing: for tables the daemon is expected to create again.
  long try_count(const std::string& table, const std::string& where) {
    const std::string sql = "SELECT COUNT(*) FROM " + table + " WHERE " + where;
    if (mysql_query(m, sql.c_str()) != 0) return -1;
    MYSQL_RES* res = mysql_store_result(m);
    if (!res) return -1;
    MYSQL_ROW row = mysql_fetch_row(res);
    const long n = row && row[0] ? std::stol(row[0]) : -1;
    mysql_free_result(res);
    return n;
  }
};

template <typename F>
bool eventually(F&& f, double seconds = 10) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool queue_published() {
  pthread_mutex_lock(&lock);
  const bool up = db_queue != nullptr;
  pthread_mutex_unlock(&lock);
  return up;
}

size_t queued() {
  pthread_mutex_lock(&lock);
  const size_t n = db_queue ? g_queue_get_length(db_queue) : 0;
  pthread_mutex_unlock(&lock);
  return n;
}

// IPv4 + UDP + DNS headers of one question, as the sniffer hands them over.
struct headers {
  uint8_t ip[20]{};
  uint8_t udp[8]{};
  uint8_t dns[12]{};
  headers(const char* src, const char* dst, uint16_t sport, uint16_t dport, uint16_t id, bool qr) {
    ip[0] = 0x45;
    ip[9] = 17;
    const uint32_t s = test_util::ip(src), d = test_util::ip(dst);
    memcpy(ip + 12, &s, 4);
    memcpy(ip + 16, &d, 4);
    udp[0] = static_cast<uint8_t>(sport >> 8);
    udp[1] = static_cast<uint8_t>(sport);
    udp[2] = static_cast<uint8_t>(dport >> 8);
    udp[3] = static_cast<uint8_t>(dport);
    dns[0] = static_cast<uint8_t>(id >> 8);
    dns[1] = static_cast<uint8_t>(id);
    dns[2] = qr ? 0x81 : 0x01;
  }
};

// The text the parser makes of a name of binary labels: every octet as
// \DDD. Labels of 63, 63, 63 and 61 octets make the longest name (255
// octets with the length bytes and the root), 1003 characters.
std::string longest_binary_name() {
  std::string out;
  for (int label = 0, octet = 0x80; label < 4; ++label) {
    if (label) out += '.';
    for (int i = 0; i < (label < 3 ? 63 : 61); ++i, octet = octet == 0xff ? 0x80 : octet + 1) {
      char esc[16];
      snprintf(esc, sizeof esc, "\\%03d", octet);
      out += esc;
    }
  }
  return out;
}

class LogThread : public ::testing::Test {
 protected:
  void SetUp() override {
    config_init(&configs);
    configs.debug = 0x05;  // NOTICE and above to stderr
    setenv("TZ", "GMT-8", 0);
  }
  void TearDown() override { config_free(&configs); }

  void start_thread() {
    ASSERT_EQ(0, pthread_create(&dblog_thread, nullptr, db_thread_run, nullptr));
  }
  void stop_thread() {
    dblog_stop();
    ASSERT_EQ(0, pthread_join(dblog_thread, nullptr));
    dblog_thread = 0;
  }
};

}  // namespace

namespace {
std::atomic<int> sigints{0};
void count_sigint(int) { sigints.fetch_add(1); }
}  // namespace

// First of the suite: the stop request of the tests below is for good in
// a process, and a log thread that was asked to stop raises no SIGINT.
TEST_F(LogThread, FailedSetUpRaisesSigintAndSetsTheStatus) {
  test_util::temp_dir d("nl-qlnodb");
  const std::string sock = d.path + "/none.sock";
  setenv("NAMELENS_DB_SOCKET", sock.c_str(), 1);
  struct sigaction sa{};
  sa.sa_handler = count_sigint;
  ASSERT_EQ(0, sigaction(SIGINT, &sa, nullptr));
  configs.debug = 0x03;
  testing::internal::CaptureStderr();
  start_thread();
  ASSERT_EQ(0, pthread_join(dblog_thread, nullptr));
  dblog_thread = 0;
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(eventually([] { return sigints.load() == 1; }));
  EXPECT_EQ(DBLOG_EXIT_DB_FAILED, dblog_exit_status());
  EXPECT_NE(std::string::npos, out.find("Couldn't connect to engine:(")) << out;
  EXPECT_NE(std::string::npos, out.find(sock)) << out;
  EXPECT_FALSE(queue_published());
}

TEST_F(LogThread, WritesRowsInQueueOrderAndStopsInOrder) {
  sandbox db;
  ASSERT_TRUE(db.up);
  setenv("NAMELENS_DB_SOCKET", db.socket().c_str(), 1);
  setenv("NAMELENS_DB_NAME", "nltest", 1);
  // The capture on all interfaces needs root; without it only the records
  // pushed here are written, which is all this test needs.
  start_thread();
  ASSERT_TRUE(eventually(queue_published)) << "the log thread never set itself up";

  testing::internal::CaptureStderr();
  peek p(db.socket());

  // ipset rows: 4 raw address bytes, both texts, the time.
  const uint32_t client = ip("10.1.1.20");
  db_queue_push_ipset(4, &client, "ads.example", "blocked");
  ASSERT_TRUE(eventually([&] { return p.count("namelens_ipset_log") == 1; }));
  const auto ipset_rows =
      p.rows("SELECT HEX(src_ip), query, ipset, datetime > '2020-01-01' FROM namelens_ipset_log");
  EXPECT_EQ(std::vector<std::string>{"0A010114\tads.example\tblocked\t1"}, ipset_rows);

  // A query row, its duplicate (refused with label Q), then its response.
  const headers q("10.1.1.20", "10.0.0.1", 40000, 53, 4660, false);
  db_queue_push(4, q.ip, q.udp, q.dns, "host.example");
  db_queue_push(4, q.ip, q.udp, q.dns, "host.example");
  const headers r("10.0.0.1", "10.1.1.20", 53, 40000, 4660, true);
  db_queue_push(4, r.ip, r.udp, r.dns, "host.example");
  ASSERT_TRUE(eventually([&] {
    return !p.rows("SELECT 1 FROM namelens_log WHERE r_datetime <> 0").empty();
  }));
  EXPECT_EQ(std::vector<std::string>{"0A010114\t40000\t0A000001\t4660\thost.example\t1"},
            p.rows("SELECT HEX(src_ip), src_port, HEX(dst_ip), id, query, "
                   "r_datetime >= q_datetime FROM namelens_log"));
  // A response without its query changes nothing and logs nothing.
  const headers lone("10.0.0.1", "10.1.1.21", 53, 40001, 7, true);
  db_queue_push(4, lone.ip, lone.udp, lone.dns, "nobody.example");

  // A burst while the writer is busy: the writer waits on a table lock with
  // one record, 100 more arrive, and they cost one wake-up.
  p.exec("LOCK TABLES namelens_ipset_log WRITE");
  db_queue_push_ipset(4, &client, "q000", "burst");
  ASSERT_TRUE(eventually([] { return queued() == 0; })) << "the writer did not take the record";
  const uint64_t sends = dblog_counters_get().wakeups_sent;
  for (int i = 1; i <= 100; ++i) {
    char name[16];
    snprintf(name, sizeof name, "q%03d", i);
    db_queue_push_ipset(4, &client, name, "burst");
  }
  EXPECT_EQ(100u, queued());
  EXPECT_LE(dblog_counters_get().wakeups_sent - sends, 1u);
  p.exec("UNLOCK TABLES");
  ASSERT_TRUE(eventually([&] { return p.count("namelens_ipset_log") == 102; }));
  const auto burst = p.rows("SELECT query FROM namelens_ipset_log WHERE ipset='burst'");
  ASSERT_EQ(101u, burst.size());
  for (int i = 0; i <= 100; ++i) {
    char name[16];
    snprintf(name, sizeof name, "q%03d", i);
    EXPECT_EQ(name, burst[static_cast<size_t>(i)]);
  }

  stop_thread();
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, count_of(out, "Q:Duplicate entry")) << out;
  EXPECT_EQ(1, count_of(out, "[ERR]")) << out;
  EXPECT_FALSE(queue_published());
}

TEST_F(LogThread, StopWhileConnectingEndsTheThread) {
  sandbox db;
  ASSERT_TRUE(db.up);
  setenv("NAMELENS_DB_SOCKET", db.socket().c_str(), 1);
  setenv("NAMELENS_DB_NAME", "nltest", 1);
  // The stop comes before the thread has its queue: no SIGUSR1 can be sent,
  // and the flag ends it right after its connection is made.
  dblog_stop();
  start_thread();
  ASSERT_EQ(0, pthread_join(dblog_thread, nullptr));
  dblog_thread = 0;
  EXPECT_FALSE(queue_published());
  // The tables were made all the same: the connection was complete.
  peek p(db.socket());
  EXPECT_EQ(0u, p.count("namelens_log"));
}


// The password is read once and leaves the environment, so that the
// commands the rules start (children of the daemon) never see it.
TEST(DbSettings, ThePasswordLeavesTheEnvironmentOfEveryChild) {
  ASSERT_EQ(0, setenv("NAMELENS_DB_PASSWORD", "s3cret", 1));
  db_settings_load();
  EXPECT_EQ(nullptr, getenv("NAMELENS_DB_PASSWORD"));
  FILE* child = popen("echo \"${NAMELENS_DB_PASSWORD-unset}\"", "r");
  ASSERT_NE(nullptr, child);
  char out[64] = {};
  ASSERT_NE(nullptr, fgets(out, sizeof out, child));
  pclose(child);
  EXPECT_STREQ("unset\n", out);
}

// A table dropped under the writer, and then the whole database dropped
// and made again: each is one outage with one ERR line, the tables are
// created again on a new connection, and one NOTICE comes once rows flow.
TEST_F(LogThread, DroppedTablesAndDatabaseAreOneOutageEach) {
  sandbox db;
  ASSERT_TRUE(db.up);
  setenv("NAMELENS_DB_SOCKET", db.socket().c_str(), 1);
  setenv("NAMELENS_DB_NAME", "nltest", 1);
  start_thread();
  ASSERT_TRUE(eventually(queue_published)) << "the log thread never set itself up";
  peek p(db.socket());
  const uint32_t client = ip("10.1.1.20");
  db_queue_push_ipset(4, &client, "before.example", "s");
  ASSERT_TRUE(eventually([&] { return p.count("namelens_ipset_log") == 1; }));

  testing::internal::CaptureStderr();
  // Records keep coming while the schema is gone; the writer tries again
  // at most once a second, so keep offering until one of them lands.
  auto rows_flow_again = [&](const char* name) {
    const std::string where = std::string("query='") + name + "'";
    return eventually(
        [&] {
          db_queue_push_ipset(4, &client, name, "s");
          return p.try_count("namelens_ipset_log", where) > 0;
        },
        20);
  };
  p.exec("DROP TABLE namelens_ipset_log");
  const bool table_back = rows_flow_again("after-table.example");

  p.exec("DROP DATABASE nltest");
  // While the database is missing, records are dropped quietly.
  ASSERT_TRUE(eventually(
      [&] {
        db_queue_push_ipset(4, &client, "lost.example", "s");
        return dblog_counters_get().dropped_offline >= 3;
      },
      20));
  p.exec("CREATE DATABASE nltest");
  p.exec("USE nltest");
  const bool database_back = rows_flow_again("after-database.example");
  // The query table came back as well.
  const headers q("10.1.1.20", "10.0.0.1", 40000, 53, 77, false);
  db_queue_push(4, q.ip, q.udp, q.dns, "back.example");
  const bool query_row = eventually([&] { return p.try_count("namelens_log", "id=77") == 1; });

  stop_thread();
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(table_back) << out;
  EXPECT_TRUE(database_back) << out;
  EXPECT_TRUE(query_row) << out;
  EXPECT_EQ(2, count_of(out, "database schema lost:(")) << out;
  EXPECT_EQ(2, count_of(out, "namelens_ipset_log' doesn't exist)")) << out;
  EXPECT_EQ(2, count_of(out, "[ERR]")) << out;
  EXPECT_EQ(2, count_of(out, "database connection back: ")) << out;
  EXPECT_EQ(0, count_of(out, "stmt_ipset:")) << out;
}

// Tables of an older layout, whose `query` columns are tinytext: at start
// both are widened once (one NOTICE each), the rows they hold stay, and
// the longest name a client can ask -- 255 octets of binary labels, 1003
// characters as text -- is written whole to both tables.
TEST_F(LogThread, NarrowQueryColumnsAreWidenedAndTakeTheLongestName) {
  sandbox db;
  ASSERT_TRUE(db.up);
  {
    peek old(db.socket());
    old.exec("CREATE TABLE `namelens_log` (`q_datetime` datetime NOT NULL default "
             "'0000-00-00 00:00:00',`r_datetime` datetime NOT NULL default '0000-00-00 "
             "00:00:00',`src_ip` varbinary(4) NOT NULL default '0',`src_port` smallint(5) "
             "unsigned NOT NULL default '0',`dst_ip` varbinary(4) NOT NULL default '0',`id` "
             "smallint(5) unsigned NOT NULL default '0',`query` tinytext character set ascii NOT "
             "NULL,UNIQUE KEY `packet` (`r_datetime`, `src_ip`,`src_port`,`dst_ip`,`id`,"
             "`query`(64))) ENGINE=MyISAM DEFAULT CHARSET=utf8");
    old.exec("CREATE TABLE `namelens_ipset_log` (`datetime` datetime NOT NULL default "
             "'0000-00-00 00:00:00',`src_ip` varbinary(4) NOT NULL default '0',`query` tinytext "
             "character set ascii NOT NULL,`ipset` tinytext character set ascii NOT NULL) "
             "ENGINE=MyISAM DEFAULT CHARSET=utf8");
    old.exec("INSERT INTO namelens_log(src_ip, query) VALUES(0x0A010114, 'old.example')");
  }
  setenv("NAMELENS_DB_SOCKET", db.socket().c_str(), 1);
  setenv("NAMELENS_DB_NAME", "nltest", 1);
  testing::internal::CaptureStderr();
  start_thread();
  ASSERT_TRUE(eventually(queue_published)) << "the log thread never set itself up";
  peek p(db.socket());
  EXPECT_EQ((std::vector<std::string>{"namelens_ipset_log\ttext", "namelens_log\ttext"}),
            p.rows("SELECT TABLE_NAME, COLUMN_TYPE FROM information_schema.COLUMNS WHERE "
                   "TABLE_SCHEMA='nltest' AND COLUMN_NAME='query' ORDER BY TABLE_NAME"));
  EXPECT_EQ(1u, p.count("namelens_log"));

  const std::string name = longest_binary_name();
  ASSERT_EQ(1003u, name.size());
  const headers q("10.1.1.20", "10.0.0.1", 40000, 53, 4660, false);
  db_queue_push(4, q.ip, q.udp, q.dns, name.c_str());
  const headers r("10.0.0.1", "10.1.1.20", 53, 40000, 4660, true);
  db_queue_push(4, r.ip, r.udp, r.dns, name.c_str());
  const uint32_t client = ip("10.1.1.20");
  db_queue_push_ipset(4, &client, name.c_str(), "long");
  ASSERT_TRUE(eventually([&] { return p.count("namelens_ipset_log") == 1; }));
  EXPECT_EQ(std::vector<std::string>{name + "\t1"},
            p.rows("SELECT query, r_datetime <> 0 FROM namelens_log WHERE id=4660"));
  EXPECT_EQ(std::vector<std::string>{name}, p.rows("SELECT query FROM namelens_ipset_log"));

  stop_thread();
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, count_of(out, "widened column namelens_log.query from tinytext to text")) << out;
  EXPECT_EQ(1, count_of(out, "widened column namelens_ipset_log.query from tinytext to text"))
      << out;
  EXPECT_EQ(0, count_of(out, "[ERR]")) << out;
}

// -- batches: the rows and lines of one statement per record --------------

namespace {

// One record of a case: a query (Q), a response (R) or an ipset action (I),
// made at base + `second` seconds. DNS records carry client port and DNS ID
// (client 10.1.1.20, server 10.0.0.1 unless `client` is given).
struct rec {
  char kind;
  uint16_t port;
  uint16_t id;
  std::string name;
  unsigned second;
  std::string ipset = "";
  const char* client = "10.1.1.20";
};

// A case: SQL run on both tables first, then the records as one batch.
struct batch_case {
  const char* what;
  std::vector<std::string> before;
  std::vector<rec> records;
};

MYSQL_TIME at_second(unsigned second) {
  MYSQL_TIME t{};
  t.year = 2026;
  t.month = 3;
  t.day = 4;
  t.hour = 5 + second / 3600;
  t.minute = second / 60 % 60;
  t.second = second % 60;
  t.time_type = MYSQL_TIMESTAMP_DATETIME;
  return t;
}

// The same records written one statement each, with the statements the
// writer has always used, into a database of its own: the expected rows,
// and the expected error lines ("<label>:<error>").
struct one_by_one {
  MYSQL* m = nullptr;
  std::string gateway;
  explicit one_by_one(const std::string& socket, const char* gw) : gateway(gw ? gw : "") {
    m = mysql_init(nullptr);
    if (!mysql_real_connect(m, nullptr, "root", nullptr, "nlref", 0, socket.c_str(), 0))
      ADD_FAILURE() << "reference connection: " << mysql_error(m);
  }
  ~one_by_one() { mysql_close(m); }
  std::vector<std::string> write(const std::vector<rec>& records) {
    const bool g = !gateway.empty();
    const std::string texts[3] = {
        std::string("INSERT /*IGNORE*/ INTO namelens_log(q_datetime, src_ip, src_port, dst_ip, "
                    "id, query") + (g ? ", gateway) VALUES(?,?,?,?,?,?,?)" : ") VALUES(?,?,?,?,?,?)"),
        std::string("UPDATE namelens_log SET r_datetime=? WHERE r_datetime=0 AND src_ip=? AND "
                    "src_port=? AND dst_ip=? AND id=? AND query=?") + (g ? " AND gateway=?" : ""),
        std::string("INSERT INTO namelens_ipset_log(datetime, src_ip, query, ipset") +
            (g ? ", gateway) VALUES(?,?,?,?,?)" : ") VALUES(?,?,?,?)")};
    std::vector<std::string> errors;
    for (const rec& r : records) {
      const int which = r.kind == 'Q' ? 0 : r.kind == 'R' ? 1 : 2;
      MYSQL_STMT* s = mysql_stmt_init(m);
      if (mysql_stmt_prepare(s, texts[which].data(), texts[which].size()) != 0) {
        ADD_FAILURE() << mysql_stmt_error(s);
        mysql_stmt_close(s);
        continue;
      }
      MYSQL_TIME t = at_second(r.second);
      uint32_t src = test_util::ip(r.client), dst = test_util::ip("10.0.0.1");
      uint16_t port = r.port, id = r.id;
      unsigned long name_len = r.name.size(), ipset_len = r.ipset.size(),
                    gw_len = gateway.size(), four = 4;
      MYSQL_BIND b[7];
      memset(b, 0, sizeof b);
      auto set = [&](int i, enum_field_types type, const void* buf, unsigned long* len) {
        b[i].buffer_type = type;
        b[i].buffer = const_cast<void*>(buf);
        b[i].length = len;
      };
      set(0, MYSQL_TYPE_DATETIME, &t, nullptr);
      set(1, MYSQL_TYPE_BLOB, &src, &four);
      int n = 2;
      if (which < 2) {
        set(2, MYSQL_TYPE_SHORT, &port, nullptr);
        b[2].is_unsigned = 1;
        set(3, MYSQL_TYPE_BLOB, &dst, &four);
        set(4, MYSQL_TYPE_SHORT, &id, nullptr);
        b[4].is_unsigned = 1;
        set(5, MYSQL_TYPE_STRING, r.name.data(), &name_len);
        n = 6;
      } else {
        set(2, MYSQL_TYPE_STRING, r.name.data(), &name_len);
        set(3, MYSQL_TYPE_STRING, r.ipset.data(), &ipset_len);
        n = 4;
      }
      if (g) set(n, MYSQL_TYPE_STRING, gateway.data(), &gw_len);
      if (mysql_stmt_bind_param(s, b) != 0 || mysql_stmt_execute(s) != 0) {
        std::string text = mysql_stmt_error(s);
        // The database's name in a message is the only difference allowed.
        for (size_t at; (at = text.find("`nlref`")) != std::string::npos;)
          text.replace(at, 7, "`nltest`");
        errors.push_back(std::string(which == 0 ? "Q" : which == 1 ? "R" : "stmt_ipset") + ":" +
                         text);
      }
      mysql_stmt_close(s);
    }
    return errors;
  }
};

// The "<label>:<error>" part of every ERR line in a captured log.
std::vector<std::string> error_lines(const std::string& log) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(pos, end - pos);
    pos = end + 1;
    const size_t err = line.find("[ERR]");
    if (err == std::string::npos) continue;
    const size_t text = line.find("] ", line.find('[', err + 5));
    if (text != std::string::npos) out.push_back(line.substr(text + 2));
  }
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A name of `n` characters ending in `tail`.
std::string long_name(size_t n, const std::string& tail) {
  return std::string(n - tail.size(), 'x') + tail;
}

std::vector<batch_case> batch_cases(const char* gateway) {
  std::vector<batch_case> cases = {
      {"a query, then its response", {}, {{'Q', 40000, 1, "a.example", 0}, {'R', 40000, 1, "a.example", 1}}},
      {"a repeated query before the answer is refused once",
       {},
       {{'Q', 40000, 1, "a.example", 0}, {'Q', 40000, 1, "a.example", 0},
        {'R', 40000, 1, "a.example", 2}}},
      {"names that differ in case only are one key",
       {},
       {{'Q', 40000, 2, "Case.Example", 0}, {'Q', 40000, 2, "case.example", 1},
        {'R', 40000, 2, "CASE.EXAMPLE", 2}}},
      {"asked again after the answer, all in one second: the second stamp is refused",
       {},
       {{'Q', 40000, 3, "a.example", 5}, {'R', 40000, 3, "a.example", 5},
        {'Q', 40000, 3, "a.example", 5}, {'R', 40000, 3, "a.example", 5}}},
      {"asked again after the answer, a second later: two answered rows",
       {},
       {{'Q', 40000, 4, "a.example", 5}, {'R', 40000, 4, "a.example", 6},
        {'Q', 40000, 4, "a.example", 6}, {'R', 40000, 4, "a.example", 7}}},
      {"a response before its query stamps nothing",
       {},
       {{'R', 40000, 5, "a.example", 1}, {'Q', 40000, 5, "a.example", 1}}},
      {"two responses: the first stamps",
       {},
       {{'Q', 40000, 6, "a.example", 1}, {'R', 40000, 6, "a.example", 2},
        {'R', 40000, 6, "a.example", 3}}},
      {"names sharing the key's first 64 characters",
       {},
       {{'Q', 40000, 7, long_name(80, "one.example"), 1},
        {'Q', 40000, 7, long_name(80, "two.example"), 1},
        {'R', 40000, 7, long_name(80, "two.example"), 2},
        {'R', 40000, 7, long_name(80, "one.example"), 2}}},
      {"a row waiting for its answer in the table",
       {"INSERT INTO namelens_log(q_datetime, src_ip, src_port, dst_ip, id, query) VALUES("
        "'2026-03-04 04:00:00', 0x0A010114, 40000, 0x0A000001, 8, 'a.example')"},
       {{'Q', 40000, 8, "a.example", 1}, {'R', 40000, 8, "a.example", 2}}},
      {"an answered row of the same second in the table: the stamp is refused",
       {"INSERT INTO namelens_log(q_datetime, r_datetime, src_ip, src_port, dst_ip, id, query) "
        "VALUES('2026-03-04 05:00:01', '2026-03-04 05:00:02', 0x0A010114, 40000, 0x0A000001, 9, "
        "'a.example')"},
       {{'Q', 40000, 9, "a.example", 1}, {'R', 40000, 9, "a.example", 2}}},
      {"ipset rows between DNS rows, one with a name outside ASCII",
       {},
       {{'I', 0, 0, "ads.example", 1, "first"}, {'Q', 40000, 10, "a.example", 1},
        {'I', 0, 0, "ads.example", 1, "s\xc3\xa9t"}, {'R', 40000, 10, "a.example", 2},
        {'I', 0, 0, "ads.example", 2, "third"}}},
      {"a query name outside ASCII goes alone, in its place",
       {},
       {{'Q', 40000, 11, "caf\xc3\xa9.example", 1}, {'Q', 40000, 12, "b.example", 1},
        {'R', 40000, 11, "caf\xc3\xa9.example", 2}, {'R', 40000, 12, "b.example", 2}}},
  };
  // One key asked twenty times, answered ten times a second apart.
  batch_case repeats{"one key asked twenty times and answered ten times", {}, {}};
  for (unsigned i = 0; i < 20; ++i) repeats.records.push_back({'Q', 40001, 20, "r.example", i / 4});
  for (unsigned i = 0; i < 10; ++i) repeats.records.push_back({'R', 40001, 20, "r.example", 5 + i});
  cases.push_back(repeats);
  // Many clients at once: queries, their responses, repeats and strays
  // interleaved as a busy gateway sees them.
  batch_case busy{"a busy gateway: 400 records of 60 keys", {}, {}};
  const char* clients[] = {"10.1.1.20", "10.1.1.21", "10.1.1.22"};
  for (unsigned i = 0; i < 400; ++i) {
    const unsigned key = (i * 7) % 60;
    const char kind = (i % 3 == 0 || i % 11 == 0) ? 'R' : (i % 29 == 0 ? 'I' : 'Q');
    rec r{kind, static_cast<uint16_t>(41000 + key % 20), static_cast<uint16_t>(key / 20),
          "n" + std::to_string(key % 5) + ".example", i / 50};
    r.client = clients[key % 3];
    if (kind == 'I') r.ipset = "busy";
    busy.records.push_back(r);
  }
  cases.push_back(busy);
  if (gateway)
    cases.push_back(
        {"a row of another gateway: not stamped, and its key still refuses a repeat",
         {"INSERT INTO namelens_log(q_datetime, src_ip, src_port, dst_ip, id, query, gateway) "
          "VALUES('2026-03-04 05:00:00', 0x0A010114, 40000, 0x0A000001, 30, 'a.example', "
          "'other')"},
         {{'R', 40000, 30, "a.example", 1}, {'Q', 40000, 30, "a.example", 2},
          {'Q', 40000, 31, "a.example", 2}, {'R', 40000, 31, "a.example", 3}}});
  return cases;
}

void run_batch_cases(const char* gateway) {
  sandbox db;
  ASSERT_TRUE(db.up);
  setenv("NAMELENS_DB_SOCKET", db.socket().c_str(), 1);
  setenv("NAMELENS_DB_NAME", "nltest", 1);
  if (gateway) setenv("NAMELENS_DB_GATEWAY", gateway, 1);
  ASSERT_EQ(0, pthread_create(&dblog_thread, nullptr, db_thread_run, nullptr));
  ASSERT_TRUE(eventually(queue_published)) << "the log thread never set itself up";
  peek p(db.socket());
  p.exec("CREATE DATABASE nlref");
  p.exec("CREATE TABLE nlref.namelens_log LIKE nltest.namelens_log");
  p.exec("CREATE TABLE nlref.namelens_ipset_log LIKE nltest.namelens_ipset_log");
  one_by_one reference(db.socket(), gateway);
  const std::string g = gateway ? ", gateway" : "";
  const std::string rows_sql = "SELECT CAST(q_datetime AS CHAR), CAST(r_datetime AS CHAR), "
                               "HEX(src_ip), src_port, HEX(dst_ip), id, query" + g +
                               " FROM %s.namelens_log ORDER BY 1, 2, 3, 4, 5, 6, 7";
  const std::string ipset_sql = "SELECT CAST(datetime AS CHAR), HEX(src_ip), query, HEX(ipset)" +
                                g + " FROM %s.namelens_ipset_log WHERE ipset <> 'blocker' "
                                "ORDER BY 1, 2, 3, 4";
  auto in = [](std::string sql, const char* database) {
    return sql.replace(sql.find("%s"), 2, database);
  };

  const uint32_t client = ip("10.1.1.20");
  for (const batch_case& c : batch_cases(gateway)) {
    SCOPED_TRACE(c.what);
    for (const char* d : {"nltest", "nlref"}) {
      p.exec(std::string("TRUNCATE ") + d + ".namelens_log");
      p.exec(std::string("TRUNCATE ") + d + ".namelens_ipset_log");
      p.exec(std::string("USE ") + d);
      for (const std::string& sql : c.before) p.exec(sql);
    }
    // The writer waits on a table lock with one record meanwhile, so that
    // the case's records reach it together, as one batch.
    p.exec("LOCK TABLES nltest.namelens_ipset_log WRITE");
    db_queue_push_ipset(4, &client, "blocker.example", "blocker");
    ASSERT_TRUE(eventually([] { return queued() == 0; })) << "the writer did not take the record";
    const dblog_counters before = dblog_counters_get();
    for (const rec& r : c.records) {
      if (r.kind == 'I') {
        const uint32_t a = ip(r.client);
        db_queue_push_ipset(4, &a, r.name.c_str(), r.ipset.c_str());
      } else if (r.kind == 'Q') {
        const headers h(r.client, "10.0.0.1", r.port, 53, r.id, false);
        db_queue_push(4, h.ip, h.udp, h.dns, r.name.c_str());
      } else {
        const headers h("10.0.0.1", r.client, 53, r.port, r.id, true);
        db_queue_push(4, h.ip, h.udp, h.dns, r.name.c_str());
      }
    }
    // Each record's time, as the case gives it.
    pthread_mutex_lock(&lock);
    ASSERT_EQ(c.records.size(), g_queue_get_length(db_queue));
    for (size_t i = 0; i < c.records.size(); ++i) {
      void* r = g_queue_peek_nth(db_queue, static_cast<guint>(i));
      MYSQL_TIME* t = *static_cast<uint8_t*>(r) == LOG_DATA_IPSET
                          ? &static_cast<log_data_ipset*>(r)->datetime
                          : &static_cast<log_data_dns*>(r)->datetime;
      *t = at_second(c.records[i].second);
    }
    pthread_mutex_unlock(&lock);

    testing::internal::CaptureStderr();
    p.exec("UNLOCK TABLES");
    const uint64_t expected = c.records.size() + 1;  // and the blocker
    const bool settled = eventually([&] {
      const dblog_counters now = dblog_counters_get();
      return now.written + now.refused - before.written - before.refused >= expected;
    });
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(settled) << log;
    EXPECT_EQ(before.dropped_offline, dblog_counters_get().dropped_offline);

    const std::vector<std::string> expected_errors = reference.write(c.records);
    EXPECT_EQ(p.rows(in(rows_sql, "nlref")), p.rows(in(rows_sql, "nltest")));
    EXPECT_EQ(p.rows(in(ipset_sql, "nlref")), p.rows(in(ipset_sql, "nltest")));
    EXPECT_EQ(sorted(expected_errors), sorted(error_lines(log))) << log;
  }
  dblog_stop();
  ASSERT_EQ(0, pthread_join(dblog_thread, nullptr));
  dblog_thread = 0;
}

}  // namespace

// Records that reach the writer together are written in a few statements;
// the tables end up with exactly the rows, and the log with exactly the
// error lines, that one statement per record in queue order gives -- the
// duplicate refusals, the response stamps, their order, the ipset rows.
TEST_F(LogThread, BatchesKeepTheRowsAndLinesOfOneStatementPerRecord) {
  run_batch_cases(nullptr);
}

// The same with a gateway name: every row carries it, and a response stamps
// only its own gateway's row.
TEST_F(LogThread, BatchesWithAGatewayKeepTheRowsAndLinesOfOneStatementPerRecord) {
  run_batch_cases("gw-7.example");
}

// Retention: rows older than the setting go, in statements of a bounded
// size, while records go on being written; younger rows stay, an answered
// row counting by its response. One INFO line says how many went.
TEST_F(LogThread, RetentionRemovesOldRowsInSlicesAndKeepsTheRest) {
  sandbox db;
  ASSERT_TRUE(db.up);
  {
    peek p(db.socket());
    p.exec("CREATE TABLE `namelens_log` (`q_datetime` datetime NOT NULL default '0000-00-00 "
           "00:00:00',`r_datetime` datetime NOT NULL default '0000-00-00 00:00:00',`src_ip` "
           "varbinary(4) NOT NULL default '0',`src_port` smallint(5) unsigned NOT NULL default "
           "'0',`dst_ip` varbinary(4) NOT NULL default '0',`id` smallint(5) unsigned NOT NULL "
           "default '0',`query` text character set ascii NOT NULL,UNIQUE KEY `packet` "
           "(`r_datetime`, `src_ip`,`src_port`,`dst_ip`,`id`,`query`(64))) ENGINE=MyISAM DEFAULT "
           "CHARSET=utf8");
    p.exec("CREATE TABLE `namelens_ipset_log` (`datetime` datetime NOT NULL default '0000-00-00 "
           "00:00:00',`src_ip` varbinary(4) NOT NULL default '0',`query` text character set "
           "ascii NOT NULL,`ipset` tinytext character set ascii NOT NULL) ENGINE=MyISAM DEFAULT "
           "CHARSET=utf8");
    // Old: five days, well past two days in any of the two clocks' zones.
    // Young: an hour ago.
    const std::string old_time = "NOW() - INTERVAL 5 DAY", young = "NOW() - INTERVAL 1 HOUR";
    auto log_rows = [&](const char* what, int n, const std::string& q, const std::string& r,
                        int port_base) {
      p.exec("INSERT INTO namelens_log(q_datetime, r_datetime, src_ip, src_port, dst_ip, id, "
             "query) SELECT " + q + ", " + r + ", 0x0A010114, " + std::to_string(port_base) +
             " + seq, 0x0A000001, 1, '" + what + "' FROM seq_1_to_" + std::to_string(n));
    };
    log_rows("old.answered", 2500, old_time, old_time + " + INTERVAL 1 SECOND", 0);
    log_rows("old.waiting", 1200, old_time, "0", 0);
    log_rows("young.answered", 10, young, young, 10000);
    log_rows("young.waiting", 10, young, "0", 10000);
    // Asked long ago, answered yesterday: it stays, by its answer.
    log_rows("late.answer", 1, old_time, "NOW() - INTERVAL 1 DAY", 20000);
    p.exec("INSERT INTO namelens_ipset_log(datetime, src_ip, query, ipset) SELECT " + old_time +
           ", 0x0A010114, 'old.example', 'set' FROM seq_1_to_1100");
    p.exec("INSERT INTO namelens_ipset_log(datetime, src_ip, query, ipset) SELECT " + young +
           ", 0x0A010114, 'young.example', 'set' FROM seq_1_to_10");
  }
  setenv("NAMELENS_DB_SOCKET", db.socket().c_str(), 1);
  setenv("NAMELENS_DB_NAME", "nltest", 1);
  setenv("NAMELENS_DB_RETENTION_DAYS", "2", 1);
  configs.debug = 0x06;  // INFO and above to stderr
  peek p(db.socket());
  // DELETE statements the server has run.
  const auto deletes = [&] {
    const auto r = p.rows("SHOW GLOBAL STATUS LIKE 'Com_delete'");
    return r.empty() ? 0ul : std::stoul(r[0].substr(r[0].find('\t') + 1));
  };
  const unsigned long deletes_before = deletes();
  testing::internal::CaptureStderr();
  start_thread();
  ASSERT_TRUE(eventually(queue_published)) << "the log thread never set itself up";
  // Records are written while the pass runs.
  const uint32_t client = ip("10.1.1.20");
  for (int i = 0; i < 20; ++i) db_queue_push_ipset(4, &client, "during.example", "set");
  const bool trimmed = eventually(
      [&] {
        return p.count("namelens_log") == 21 && p.try_count("namelens_ipset_log", "1") == 30;
      },
      30);
  const unsigned long executed = deletes() - deletes_before;
  stop_thread();
  const std::string out = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(trimmed) << out;
  EXPECT_EQ((std::vector<std::string>{"late.answer\t1", "young.answered\t10", "young.waiting\t10"}),
            p.rows("SELECT query, COUNT(*) FROM namelens_log GROUP BY query ORDER BY query"));
  EXPECT_EQ((std::vector<std::string>{"during.example\t20", "young.example\t10"}),
            p.rows("SELECT query, COUNT(*) FROM namelens_ipset_log GROUP BY query ORDER BY query"));
  EXPECT_EQ(1, count_of(out, "retention: rows older than 2 days are removed, 1000 rows per "
                             "statement")) << out;
  EXPECT_EQ(1, count_of(out, "retention: 4800 rows older than 2 days removed")) << out;
  // 4800 rows, at most 1000 a statement, kind by kind: 3 + 2 + 2 statements.
  EXPECT_GE(executed, 7u);
  EXPECT_EQ(0, count_of(out, "[ERR]")) << out;
}
