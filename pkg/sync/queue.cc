/*
 * Each error is built on first use and never destroyed, so references outlive static destruction.
 */
#include "pkg/sync/queue.h"

namespace hullbay::sync {

const Error& ErrQueueClosed() {
  static const Error& e = *new Error(Error::New("queue closed"));
  return e;
}

const Error& ErrQueueFull() {
  static const Error& e = *new Error(Error::New("queue full"));
  return e;
}

}  // namespace hullbay::sync
