// The daemon's state for one test, built the one way every folder's tests
// share: the default loop and the context record, set up as start-up sets
// them up (namelens_init: every folder's containers and the parser's answer
// hook) and released as cleanup releases them (namelens_free). The
// thresholds and the settings stay the test's own.
#pragma once

#include <ev.h>
#include <gtest/gtest.h>

#include "core/context.h"
#include "core/namelens.h"

namespace test_util {

class daemon_state {
 public:
  void set_up() {
    loop = ev_default_loop(0);
    ASSERT_NE(loop, nullptr);
    namelens_init(&namelens);
    up_ = true;
  }
  // Releases the context; harmless when it is released already, so that a
  // test can release it itself where its log lines can be read.
  void release() {
    if (up_) namelens_free(&namelens);
    up_ = false;
  }
  // release, then the loop itself.
  void destroy() {
    release();
    if (loop) ev_loop_destroy(loop);
    loop = nullptr;
  }

 private:
  bool up_ = false;
};

}  // namespace test_util
