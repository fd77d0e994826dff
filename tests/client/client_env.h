// Helpers of the client library's end-to-end tests: a client of a started
// daemon, what the daemon holds that a test checks is gone, and a fixture
// with a daemon of its own.
//
// Thread-safety: owned by one test.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/leases/leases.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"
#include "tests/daemonutil/daemonutil.h"
#include "tests/runc/bundle.h"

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

// A test with a daemon of its own (under dir_) and a client of it whose
// default namespace, also that of ctx_, is ns_. The daemon's log is printed
// when the test failed.
class DaemonTest : public ::testing::Test {
 protected:
  explicit DaemonTest(const std::string& name) : dir_("client-" + name), ns_(testbundle::UniqueID(name)) {}

  void StartDaemon() {
    d_ = std::make_unique<daemonutil::Daemon>(dir_.path());
    auto c = ReadyClient(*d_, ns_);
    ASSERT_TRUE(c) << c.error().Text();
    c_ = *c;
  }
  void TearDown() override {
    if (HasFailure() && d_) std::cerr << "daemon log:\n" << d_->LogText() << "\n";
    // runc's root of the namespace, in the daemon's state directory.
    if (d_) (void)::rmdir((d_->State() + "/runc/" + ns_).c_str());
  }
  std::vector<leases::Lease> Leases() { return clienttest::Leases(*c_, ctx_); }

  testutil::TempDir dir_;
  const std::string ns_;
  std::unique_ptr<daemonutil::Daemon> d_;
  std::shared_ptr<client::Client> c_;
  Context ctx_ = namespaces::WithNamespace(Context(), ns_);
};

}  // namespace hullbay::clienttest
