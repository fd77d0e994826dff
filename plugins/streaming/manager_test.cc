/*
 * Tests the stream manager through its public interface, with a fake stream that counts how often
 * it is closed. The first tests cover registration by namespace, the single reader and
 * deregistration. The later ones play the garbage collector: they start a collection, walk or mark
 * nodes, then finish or cancel it. A collection keeps the manager locked, so until it ends a test
 * may call Register or Get only from a second thread; on its own thread the call would wait
 * forever.
 */
#include "plugins/streaming/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/leases/leases.h"
#include "pkg/namespaces/namespaces.h"

namespace hullbay::streamingplugin {
namespace {

// Receiving reports the end of the stream at once, so a test can tell a receive that got through
// from one the manager refused.
class fakeStream : public streaming::Stream {
 public:
  Result<void> Send(const anykind::Any&) override { return Ok(); }
  Result<anykind::Any> Recv() override { return Fail(streaming::ErrEOF()); }
  Result<void> Close() override {
    ++closes;
    return Ok();
  }
  // Shows whether the manager closed the stream behind a handle or merely forgot it.
  std::atomic<int> closes{0};
};

Context ns(const std::string& n) { return namespaces::WithNamespace(Context(), n); }
Context leased(const std::string& n, const std::string& lease) { return leases::WithLease(ns(n), lease); }

// Collects what a collection walk reports as "namespace/key". The set makes the order of the walk
// irrelevant, and would also hide a node reported twice.
std::set<std::string> nodes(const std::function<void(const metadata::NodeFunc&)>& walk) {
  std::set<std::string> out;
  walk([&](gc::Node n) {
    EXPECT_EQ(n.Type, gc::ResourceStream);
    out.insert(n.Namespace + "/" + n.Key);
  });
  return out;
}

TEST(StreamManager, RegisterGetAndNamespaces) {
  auto m = NewManager();
  auto s = std::make_shared<fakeStream>();
  ASSERT_TRUE(m->Register(ns("a"), "x", s));
  // The second stream is refused and the first stays registered, as the close count further down
  // confirms.
  auto again = m->Register(ns("a"), "x", std::make_shared<fakeStream>());
  ASSERT_FALSE(again);
  EXPECT_TRUE(faultset::IsAlreadyExists(again.error()));
  // Names are unique only within a namespace, so "x" is free in "b".
  EXPECT_TRUE(m->Register(ns("b"), "x", std::make_shared<fakeStream>()));
  auto g = m->Get(ns("a"), "x");
  ASSERT_TRUE(g.has_value());
  auto missing = m->Get(ns("c"), "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(faultset::IsNotFound(missing.error()));
  // Closing the managed stream deregisters it, then closes the stream.
  ASSERT_TRUE((*g)->Close());
  EXPECT_EQ(s->closes, 1);
  EXPECT_TRUE(faultset::IsNotFound(m->Get(ns("a"), "x").error()));
  // The name can be used again once its stream is closed.
  EXPECT_TRUE(m->Register(ns("a"), "x", std::make_shared<fakeStream>()));
}

// Of the handles Get gives out, one reads at a time: the first to claim or
// receive; the others fail naming the stream until it lets go.
TEST(StreamManager, OneReaderAtATime) {
  auto m = NewManager();
  // Both cases share this one registration. At the end of a round its handles are destroyed, which
  // frees the reader's place for the next round.
  ASSERT_TRUE(m->Register(ns("a"), "x", std::make_shared<fakeStream>()));
  struct Case {
    std::string name;
    bool first_claims;  // else its first receive takes the stream
  } cases[] = {{"a claim", true}, {"a receive", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = m->Get(ns("a"), "x");
    auto second = m->Get(ns("a"), "x");
    ASSERT_TRUE(first && second);
    if (c.first_claims) {
      ASSERT_TRUE((*first)->ClaimReceive());
    } else {
      // End of stream comes from the fake, so the receive passed the reader check and took the
      // place on its way.
      EXPECT_TRUE(streaming::IsEOF((*first)->Recv().error()));
    }
    EXPECT_TRUE((*first)->ClaimReceive()) << "a reader may claim again";
    auto claim = (*second)->ClaimReceive();
    auto recv = (*second)->Recv();
    ASSERT_FALSE(claim);
    ASSERT_FALSE(recv);
    for (const Error& e : {claim.error(), recv.error()}) {
      EXPECT_TRUE(faultset::IsFailedPrecondition(e));
      // The name appears in quotes because the manager quotes it for the message.
      EXPECT_NE(e.Text().find("stream \"x\" is already being read"), std::string::npos) << e.Text();
    }
    // Sends are anybody's.
    EXPECT_TRUE((*second)->Send(anykind::Any{}));
    first->reset();  // dropping the handle lets go
    // Also shows that a refused handle is not spoiled: the same one succeeds once the place is
    // free.
    EXPECT_TRUE((*second)->ClaimReceive());
  }
}

TEST(StreamManager, UnregisterTakesOnlyItsOwnStream) {
  auto m = NewManager();
  auto s1 = std::make_shared<fakeStream>(), s2 = std::make_shared<fakeStream>();
  ASSERT_TRUE(m->Register(ns("a"), "x", s1));
  // The name matches but the stream does not, so nothing happens. This protects a stream
  // registered later under the same name from a late call for an earlier one.
  m->Unregister(ns("a"), "x", s2.get());
  EXPECT_TRUE(m->Get(ns("a"), "x").has_value());
  m->Unregister(ns("a"), "x", s1.get());
  EXPECT_FALSE(m->Get(ns("a"), "x").has_value());
  // Unregister only forgets the stream; closing it is left to others.
  EXPECT_EQ(s1->closes, 0);
}

TEST(StreamManager, CollectionSeesLeasesAndRemovesOnFinish) {
  auto m = NewManager();
  auto l1 = std::make_shared<fakeStream>(), free1 = std::make_shared<fakeStream>();
  // One stream with a lease and one without, so that each walk below has something to leave out.
  ASSERT_TRUE(m->Register(leased("a", "L"), "leased", l1));
  ASSERT_TRUE(m->Register(ns("a"), "free", free1));
  // From here until Finish the manager is locked for writing, and the checks go through the
  // collection alone.
  auto c = m->StartCollection(Context());
  ASSERT_TRUE(c.has_value());
  auto& cc = **c;
  EXPECT_EQ(nodes([&](const metadata::NodeFunc& f) { cc.All(f); }), (std::set<std::string>{"a/leased", "a/free"}));
  // Active reports the streams that are roots by themselves, so the leased one is missing.
  EXPECT_EQ(nodes([&](const metadata::NodeFunc& f) { cc.Active("a", f); }), (std::set<std::string>{"a/free"}));
  EXPECT_EQ(nodes([&](const metadata::NodeFunc& f) { cc.Leased("a", "L", f); }), (std::set<std::string>{"a/leased"}));
  // An unknown namespace gives an empty walk, not an error.
  EXPECT_TRUE(nodes([&](const metadata::NodeFunc& f) { cc.Leased("b", "L", f); }).empty());

  // A registration waits for the collection.
  std::atomic<bool> registered{false};
  std::thread t([&] {
    (void)m->Register(ns("a"), "late", std::make_shared<fakeStream>());
    registered = true;
  });
  // Gives the thread time to reach the lock. If it is slower than that the flag is still false, so
  // a busy machine cannot make the check fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(registered);
  // Only notes the node; the stream is taken out and closed in Finish.
  cc.Remove(gc::Node{gc::ResourceStream, "a", "leased"});
  // Releases the lock before closing the streams, which lets the waiting thread go on.
  ASSERT_TRUE(cc.Finish());
  // Joined before the flag is read, since Finish returning does not mean that the registration is
  // done.
  t.join();
  EXPECT_TRUE(registered);
  EXPECT_EQ(l1->closes, 1);
  EXPECT_EQ(free1->closes, 0);
  EXPECT_FALSE(m->Get(ns("a"), "leased").has_value());

  // Nothing of the lease is left.
  auto c2 = m->StartCollection(Context());
  ASSERT_TRUE(c2.has_value());
  // The lease has an index of its own beside the streams, and a name left there would still be
  // reported here.
  EXPECT_TRUE(nodes([&](const metadata::NodeFunc& f) { (*c2)->Leased("a", "L", f); }).empty());
  ASSERT_TRUE((*c2)->Cancel());
}

TEST(StreamManager, CancelledCollectionRemovesNothing) {
  auto m = NewManager();
  auto s = std::make_shared<fakeStream>();
  ASSERT_TRUE(m->Register(leased("a", "L"), "x", s));
  auto c = m->StartCollection(Context());
  ASSERT_TRUE(c.has_value());
  (*c)->Remove(gc::Node{gc::ResourceStream, "a", "x"});
  // Whether this thread arrives before or after Cancel, it must get through; if Cancel kept the
  // lock, join would hang.
  std::thread t([&] { EXPECT_TRUE(m->Register(ns("a"), "y", std::make_shared<fakeStream>())); });
  ASSERT_TRUE((*c)->Cancel());
  t.join();
  // The node was marked, but Cancel drops the marks, so the leased stream is still there and open.
  EXPECT_TRUE(m->Get(ns("a"), "x").has_value());
  EXPECT_EQ(s->closes, 0);
}

// A collection that never asked for the roots of a namespace reports its
// unleased streams unreached: they stay.
TEST(StreamManager, UnleasedStreamsAreNeverCollected) {
  auto m = NewManager();
  auto s = std::make_shared<fakeStream>();
  // Registered without a lease, which is what makes Finish pass over it although it is marked for
  // removal below.
  ASSERT_TRUE(m->Register(ns("fresh"), "x", s));
  auto c = m->StartCollection(Context());
  ASSERT_TRUE(c.has_value());
  (*c)->Remove(gc::Node{gc::ResourceStream, "fresh", "x"});
  ASSERT_TRUE((*c)->Finish());
  EXPECT_TRUE(m->Get(ns("fresh"), "x").has_value());
  EXPECT_EQ(s->closes, 0);
}

TEST(StreamManager, ReferenceLabel) { EXPECT_EQ(NewManager()->ReferenceLabel(), "stream"); }

}  // namespace
}  // namespace hullbay::streamingplugin
