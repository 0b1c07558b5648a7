#define LOG_MODULE "blacklist"

#include "rules/blacklist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "core/alloc.h"
#include "core/configs.h"
#include "core/owned.h"
#include "core/log.h"
#include "rules/lines.h"
#include "rules/nft_native.h"

char** pat_list = nullptr;
char* pat_buffer = nullptr;
GHashTable* pat_table = nullptr;
GPtrArray* pat_group = nullptr;

namespace {

constexpr size_t READ_PIECE = 8192;
// A command file of this many bytes or fewer holds no ipset command worth
// loading a list for (checked at start-up only).
constexpr off_t MIN_COMMAND_FILE = 11;

guint bkdr_hash_func(gconstpointer key) { return bkdr_hash(static_cast<const char*>(key)); }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// The stream over an open command file; the descriptor is then the
// stream's. Null (the descriptor still the guard's) when fdopen fails.
FILE* command_stream(fd_guard* fd) {
  FILE* f = fdopen(fd->fd, "r");
  if (f) (void)fd->release();
  return f;
}

}  // namespace

uint32_t bkdr_hash(const char* text) {
  uint32_t h = 0;
  for (const char* p = text; *p; ++p)
    h = h * 31u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
  return h;
}

pat_node* pat_node_alloc() {
  auto* node = static_cast<pat_node*>(g_malloc(sizeof(pat_node)));
  LOG(LV_DEBUGV, "+++%p", static_cast<void*>(node));
  return node;
}

void pat_node_free(pat_node* node) {
  LOG(LV_DEBUGV, "---%p", static_cast<void*>(node));
  g_free(node->name);
  g_slist_free_full(node->cmds, g_free);
  g_free(node);
}

void pat_node_save_cmds(pat_node* node, FILE* stream) {
  if (!stream) return;
  const file_ptr owned(stream);
  line_reader r = line_reader_init(stream);
  size_t len;
  while (char* line = read_line(&r, &len)) {
    trim_trailing_space(line, len);
    LOG(LV_DEBUGV, "%s: [%s]", node->name, line);
    // An ill-formed "@FAMILY TABLE SET" is reported once here and skipped when run.
    if (nft_form_line(line))
      (void)nft_form_check(line, (std::string(node->name) + ".default").c_str());
    if (char* text = try_strdup(line)) node->cmds = g_slist_prepend(node->cmds, text);
  }
  node->cmds = g_slist_reverse(node->cmds);
}

char* load_file(DIR* dir, const char* name, char* buffer, uint64_t* len, uint64_t* cap) {
  if (!buffer) *cap = 0;
  const fd_guard fd(openat(dirfd(dir), name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) {
    LOG(LV_ERR, "Cannot open %s", name);
    return buffer;
  }
  struct stat st;
  if (fstat(fd.fd, &st) < 0) {
    LOG(LV_ERR, "Cannot open %s", name);
    return buffer;
  }
  // The listing said regular file; what was opened may have been swapped
  // for a link to a device since.
  if (!S_ISREG(st.st_mode)) {
    LOG(LV_WARNING, "[%s] is not a regular file: skipped", name);
    return buffer;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  LOG(LV_DEBUG, "filename = %s, size = %llu", name, static_cast<unsigned long long>(size));
  // Line numbers and the lists' bounds are 32-bit: past 4 GiB they would
  // wrap and credit names to the wrong list, whose commands would then run.
  if (size > PAT_BUFFER_MAX || *cap + size + 2 > PAT_BUFFER_MAX) {
    LOG(LV_ERR_NOERRNO, "%s refused: the blacklist would pass 4 GiB", name);
    return buffer;
  }
  const uint64_t new_cap = *cap + size + 2;
  auto* grown = static_cast<char*>(g_try_realloc(buffer, static_cast<size_t>(new_cap)));
  if (!grown) {
    LOG(LV_ERR, "%s: no memory for %llu bytes", name, static_cast<unsigned long long>(new_cap));
    return buffer;
  }
  buffer = grown;
  *cap = new_cap;

  const uint64_t start = *len;
  // One byte of the capacity always stays free for the closing NUL.
  while (*len + 1 < *cap) {
    const uint64_t room = *cap - 1 - *len;
    const size_t want = room < READ_PIECE ? static_cast<size_t>(room) : READ_PIECE;
    const ssize_t n = read(fd.fd, buffer + *len, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    *len += static_cast<uint64_t>(n);
  }
  buffer[*len] = '\0';
  // The NUL then ends the list's last line, so that it cannot run into the
  // first line of the next list.
  if (*len > start && buffer[*len - 1] != '\n') *len += 1;
  return buffer;
}

namespace {

// Occurrences of c in buffer[0..len).
uint32_t count_byte(const char* buffer, uint64_t len, char c) {
  uint32_t n = 0;
  const char* end = buffer + len;
  for (const char* p = buffer; p < end; ++n, ++p) {
    p = static_cast<const char*>(memchr(p, c, static_cast<size_t>(end - p)));
    if (!p) break;
  }
  return n;
}

}  // namespace

uint32_t pat_count_lines(const char* buffer, uint64_t len) {
  if (!buffer) return 0;
  return count_byte(buffer, len, '\n') + count_byte(buffer, len, '\0');
}

char** pat_buffer_cut(char* buffer, uint64_t len, uint32_t count) {
  auto** lines = static_cast<char**>(g_malloc0_n(static_cast<gsize>(count) + 2, sizeof(char*)));
  lines[0] = buffer;
  uint32_t j = 1;
  guint l = 0;
  const guint nodes = pat_group ? pat_group->len : 0;
  // Line by line rather than byte by byte: the line end (LF or NUL) and any
  // CR in the line are found with memchr; each CR becomes a NUL, which ends
  // the line's text there.
  uint64_t k = 0;
  while (k < len) {
    char* line = buffer + k;
    const size_t rest = static_cast<size_t>(len - k);
    const auto* lf = static_cast<char*>(memchr(line, '\n', rest));
    size_t body = lf ? static_cast<size_t>(lf - line) : rest;
    if (const auto* nul = static_cast<char*>(memchr(line, '\0', body)))
      body = static_cast<size_t>(nul - line);
    for (char* cr = static_cast<char*>(memchr(line, '\r', body)); cr;
         cr = static_cast<char*>(memchr(cr + 1, '\r', static_cast<size_t>(line + body - cr - 1))))
      *cr = '\0';
    if (body == rest) break;  // no line end left: bytes that end no line
    k += body;                // the line end
    buffer[k] = '\0';
    lines[j] = buffer + k + 1;
    char* text = lines[j - 1];
    while (is_blank(*text)) ++text;
    lines[j - 1] = text;
    g_hash_table_insert(pat_table, text, GUINT_TO_POINTER(j - 1));
    if (nodes >= 2 && l < nodes) {
      auto* node = static_cast<pat_node*>(g_ptr_array_index(pat_group, l));
      if (static_cast<uint64_t>(node->index) - 1 <= k) {
        LOG(LV_DEBUG, "index = %u", j);
        node->index = j;
        ++l;
      }
    }
    ++j;
    ++k;
  }
  lines[j - 1] = nullptr;
  return lines;
}

int pat_group_search(int lo, int hi, uint32_t v) {
  // Every line number lies below the last node's bound, so the search never
  // runs off the array; the guard keeps a broken bound from reading past it.
  if (lo > hi) return hi < 0 ? 0 : hi;
  auto index_at = [](int i) {
    return static_cast<pat_node*>(g_ptr_array_index(pat_group, static_cast<guint>(i)))->index;
  };
  if (v < index_at(lo)) return lo;
  const int mid = (lo + hi) / 2;
  const uint32_t at = index_at(mid);
  if (at == v) return mid + 1;
  if (at < v) {
    if (mid + 1 <= hi && v < index_at(mid + 1)) return mid + 1;
    return pat_group_search(mid + 1, hi, v);
  }
  if (mid - 1 >= lo && index_at(mid - 1) < v) return mid;
  return pat_group_search(lo, mid - 1, v);
}

const pat_node* blacklist_lookup(const char* name) {
  gpointer value;
  if (!pat_table || !g_hash_table_lookup_extended(pat_table, name, nullptr, &value))
    return nullptr;
  if (pat_group->len == 0) return nullptr;  // lines come only with their lists; never here
  const uint32_t line = GPOINTER_TO_UINT(value);
  const int at = pat_group_search(0, static_cast<int>(pat_group->len) - 1, line);
  return static_cast<const pat_node*>(g_ptr_array_index(pat_group, at));
}

bool blacklist_loaded() { return pat_table && g_hash_table_size(pat_table) > 0; }

char** load_pat_list(const char* pattern_dir, const char* ipset_dir, uint32_t* count) {
  struct stat pst, ist;
  if (stat(pattern_dir, &pst) < 0) {
    LOG(LV_ERR, "stat(%s) failed", pattern_dir);
    return nullptr;
  }
  if (stat(ipset_dir, &ist) < 0) {
    LOG(LV_ERR, "stat(%s) failed", ipset_dir);
    return nullptr;
  }
  if (!S_ISDIR(pst.st_mode) || !S_ISDIR(ist.st_mode)) {
    LOG(LV_WARNING, "'%s' and '%s' must both are directory", pattern_dir, ipset_dir);
    return nullptr;
  }
  const dir_ptr pdir(opendir(pattern_dir));
  if (!pdir) {
    LOG(LV_ERR, "opendir(%s) failed", pattern_dir);
    return nullptr;
  }
  const dir_ptr idir(opendir(ipset_dir));
  if (!idir) {
    LOG(LV_ERR, "opendir(%s) failed", ipset_dir);
    return nullptr;
  }

  if (!pat_group) pat_group = g_ptr_array_new();
  char* buffer = nullptr;
  uint64_t len = 0;
  uint64_t cap = 0;
  while (const dirent* e = readdir(pdir.get())) {
    if (e->d_type != DT_REG) continue;
    const std::string cmd_name = std::string(e->d_name) + ".default";
    fd_guard cmd_fd(
        openat(dirfd(idir.get()), cmd_name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (cmd_fd.fd < 0) {
      LOG(LV_DEBUG, "skip pattern file:%s", e->d_name);
      continue;
    }
    if (!rule_file_usable(cmd_fd.fd, cmd_name.c_str())) continue;
    struct stat cst;
    if (fstat(cmd_fd.fd, &cst) < 0 || cst.st_size < MIN_COMMAND_FILE) {
      LOG(LV_DEBUG, "guess %s have no ipset command", cmd_name.c_str());
      continue;
    }
    const uint64_t before = len;
    buffer = load_file(pdir.get(), e->d_name, buffer, &len, &cap);
    if (len == before) continue;
    pat_node* node = pat_node_alloc();
    node->index = static_cast<uint32_t>(len);
    node->name = g_strdup(e->d_name);
    node->cmds = nullptr;
    pat_node_save_cmds(node, command_stream(&cmd_fd));
    g_ptr_array_add(pat_group, node);
  }

  const uint32_t n = pat_count_lines(buffer, len);
  LOG(LV_INFO, "n_pat = %u", n);
  if (!pat_table) pat_table = g_hash_table_new(bkdr_hash_func, g_str_equal);
  if (n == 0) {
    g_free(buffer);
    return nullptr;
  }
  char** lines = pat_buffer_cut(buffer, len, n);
  pat_buffer = buffer;
  if (count) *count = n;
  return lines;
}

void load_blacklist() {
  // Start-up loads once; anything from an earlier call is replaced, not leaked.
  blacklist_free();
  if (configs.default_pattern_dir && configs.default_ipset_dir)
    pat_list = load_pat_list(configs.default_pattern_dir, configs.default_ipset_dir, nullptr);
  if (pat_list)
    LOG(LV_INFO, "read blacklist done");
  else
    LOG(LV_INFO, "no blacklist loaded");
}

void load_ipset_files(const char* ipset_dir) {
  if (!pat_table || g_hash_table_size(pat_table) == 0) {
    LOG(LV_WARNING, "pat_table must create first");
    return;
  }
  const dir_ptr idir(opendir(ipset_dir));
  if (!idir) return;
  // foreach_pat_node: one list's command file read again.
  auto foreach_pat_node = [&idir](pat_node* node) {
    const std::string cmd_name = std::string(node->name) + ".default";
    fd_guard fd(openat(dirfd(idir.get()), cmd_name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // A command file that is not one keeps the list's commands, like a
    // missing one.
    if (fd.fd < 0 || !rule_file_usable(fd.fd, cmd_name.c_str())) return;
    g_slist_free_full(node->cmds, g_free);
    node->cmds = nullptr;
    pat_node_save_cmds(node, command_stream(&fd));
  };
  for (guint i = 0; i < pat_group->len; ++i)
    foreach_pat_node(static_cast<pat_node*>(g_ptr_array_index(pat_group, i)));
}

void blacklist_free() {
  if (pat_list) {
    g_free(pat_buffer);
    g_free(pat_list);
  }
  pat_buffer = nullptr;
  pat_list = nullptr;
  if (pat_table) {
    g_hash_table_destroy(pat_table);
    pat_table = nullptr;
  }
  if (pat_group) {
    for (guint i = 0; i < pat_group->len; ++i)
      pat_node_free(static_cast<pat_node*>(g_ptr_array_index(pat_group, i)));
    g_ptr_array_free(pat_group, TRUE);
    pat_group = nullptr;
  }
}
