// Allocation that may fail. GLib's g_strdup and g_new end the process when
// memory runs out; the cache and the captures must instead skip the record
// they were building and run on.
#pragma once

#include <glib.h>

#include <cstring>

// A g_free-able copy of s, or null when memory ran out.
inline char* try_strdup(const char* s) {
  const size_t n = strlen(s) + 1;
  auto* copy = static_cast<char*>(g_try_malloc(n));
  if (copy) memcpy(copy, s, n);
  return copy;
}
