// Recovers the record that embeds a watcher from the watcher libev hands to
// a callback. The record must be standard-layout (plain structs are).
#pragma once

#include <cstddef>

#define CONTAINER_OF(ptr, type, member) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member)))
