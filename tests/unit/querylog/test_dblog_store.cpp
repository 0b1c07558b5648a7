// The query log's threads against a real MariaDB (scripts/mysql-sandbox):
// records written in queue order as rows, coalesced wake-ups while the
// writer is busy, a refused statement with its label, the stop chain, a stop
// that comes while the log thread is still connecting, a failed set-up,
// tables and the database dropped under the writer, and older narrow
// `query` columns widened for the longest names.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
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
