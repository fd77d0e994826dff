// Helpers of the client library's end-to-end tests: a client of a started
// daemon, and what the daemon holds that a test checks is gone.
//
// Thread-safety: owned by one test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/leases/leases.h"
#include "tests/daemonutil/daemonutil.h"

namespace hullbay::clienttest {

// Waits for the daemon and makes a client of it with `ns` as its default
// namespace; a daemon that never got ready fails with its log.
inline Result<std::shared_ptr<client::Client>> ReadyClient(daemonutil::Daemon& d, const std::string& ns) {
  if (!d.WaitReady()) return Fail(Error::New("the daemon did not get ready:\n" + d.LogText()));
  return client::Client::New(d.Socket(), {client::WithDefaultNamespace(ns)});
}

// The leases of the context's namespace; a failed listing fails the test.
inline std::vector<leases::Lease> Leases(client::Client& c, const Context& ctx) {
  auto ls = c.LeasesService();
  EXPECT_TRUE(ls) << ls.error().Text();
  if (!ls) return {};
  auto l = (*ls)->List(ctx);
  EXPECT_TRUE(l) << l.error().Text();
  return l ? *l : std::vector<leases::Lease>{};
}

}  // namespace hullbay::clienttest
