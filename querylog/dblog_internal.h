// What the files of module dblog share among themselves and nobody else.
#pragma once

#include <atomic>
#include <cstdint>

namespace dblog {

// Records the writer dropped because there was no connection (writer
// thread writes, anyone reads).
extern std::atomic<uint64_t> dropped_offline;
// Records written and refused by the database (writer thread writes).
extern std::atomic<uint64_t> written;
extern std::atomic<uint64_t> refused;
// Questions the sniffer did not queue (log thread writes, anyone reads).
extern std::atomic<uint64_t> questions_skipped;
// Whether the writer's connection is up, as the writer last found it (the
// log thread's set-up and the writer write, anyone reads).
extern std::atomic<bool> link_up;

// Set once the log thread has been asked to stop (by the main thread's exit
// path or by SIGUSR1): the writer then stops reconnecting and a drain ends
// at the first record it cannot write.
extern std::atomic<bool> stopping;

// Seconds on the monotonic clock (coarse: it is read per dropped record).
double monotonic_seconds();

}  // namespace dblog
