/*
 * Runs a ProgressTracker on a real thread against a scripted status source and compares the exact
 * event sequence of each blob, then exercises the push side's status table and pusher wrapper. The
 * running fixture joins the fake source, an event recorder and the tracker: a test changes the
 * fake's fields under its mutex, sleeps for some passes and stops the task before reading the
 * events. Timing is wall-clock, so a state has to last for a whole poll interval to be seen.
 */
#include "core/transfer/local/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/remotes/fetch.h"
#include "core/transfer/local/push_progress.h"

namespace hullbay::local {
namespace {

// Repeats one character 64 times as the digest's hex part, so `c` has to be a lowercase hex digit;
// the parse result is dereferenced unchecked. The digest depends on the character alone, not on
// the size.
oci::Descriptor layer(char c, int64_t size) {
  return oci::Descriptor{.MediaType = "application/vnd.oci.image.layer.v1.tar+gzip",
                         .Digest = *digest::Digest::Parse("sha256:" + std::string(64, c)),
                         .Size = size};
}
// Takes the digit f, which no layer in these tests uses, so the manifest's digest never collides
// with a layer's.
oci::Descriptor manifest() {
  return oci::Descriptor{.MediaType = "application/vnd.oci.image.manifest.v1+json",
                         .Digest = *digest::Digest::Parse("sha256:" + std::string(64, 'f')),
                         .Size = 500};
}

// A status source whose answers the test sets between passes.
class fakeStatus final : public StatusTracker, public ActiveJobs {
 public:
  // Hands out a copy of `active` made under the lock, so a test that changes the map during a pass
  // can't disturb the lookups of that pass.
  Result<std::unique_ptr<ActiveJobs>> Active(const Context&, std::span<const std::string>) override {
    std::lock_guard l(mu);
    if (failList) return Fail(faultset::Errorf("listing failed"));
    struct view : ActiveJobs {
      std::map<std::string, content::Status> m;
      std::optional<content::Status> Status(const std::string& ref) const override {
        if (auto it = m.find(ref); it != m.end()) return it->second;
        return std::nullopt;
      }
    };
    auto v = std::make_unique<view>();
    v->m = active;
    return std::unique_ptr<ActiveJobs>(std::move(v));
  }
  // Empty even while `active` has entries: lookups go through the view that Active returns.
  std::optional<content::Status> Status(const std::string&) const override { return std::nullopt; }
  Result<bool> Check(const Context&, const digest::Digest& d) override {
    std::lock_guard l(mu);
    ++checks;
    return complete.contains(d);
  }
  // Guards the fields below, which the tracker's thread reads while a test changes them.
  std::mutex mu;
  std::map<std::string, content::Status> active;
  std::set<digest::Digest> complete;
  bool failList = false;
  int checks = 0;
};

// Collects events from the tracker's thread. The function from fn() captures `this`, so the
// recorder has to outlive the tracking task.
struct recorded {
  std::mutex mu;
  std::vector<transfer::Progress> events;
  transfer::ProgressFunc fn() {
    return [this](const transfer::Progress& p) {
      std::lock_guard l(mu);
      events.push_back(p);
    };
  }
  // Renders the events of one name in arrival order as "event progress/total", so 40 bytes of 100
  // read "downloading 40/100".
  std::vector<std::string> of(const std::string& name) {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.Name == name) out.push_back(e.Event + " " + std::to_string(e.Progress) + "/" + std::to_string(e.Total));
    }
    return out;
  }
};

// One tracker running on its own thread; `passes` waits for that many
// further update passes.
struct running {
  std::shared_ptr<fakeStatus> st = std::make_shared<fakeStatus>();
  recorded rec;
  ProgressTracker pt{"reg.test/app:v1", "downloading"};
  std::pair<Context, context::CancelFunc> c = Context().WithCancel();
  std::thread t;
  running() {
    // Started in the constructor's body, when the source, recorder, tracker and context that the
    // task uses are already built.
    t = std::thread([this] { pt.HandleProgress(c.first, rec.fn(), st); });
  }
  // Plain sleep with 100 ms of slack, not a handshake with the task: passes(3) takes 1000 ms.
  void passes(int n) { std::this_thread::sleep_for(ProgressTracker::kInterval * n + std::chrono::milliseconds(100)); }
  // Cancels before waiting, as the task runs until its context ends. A test may call this early
  // and the destructor calls it again; joinable() keeps the second call from joining twice.
  void stop() {
    c.second();
    pt.Wait();
    if (t.joinable()) t.join();
  }
  ~running() { stop(); }
};

// Follows one layer through download and extraction while a second is found present, with both
// announced as children of the manifest first so that their parent is known.
TEST(ProgressTracker, BlobLifecycle) {
  running r;
  auto m = manifest();
  auto l1 = layer('a', 100);
  auto l2 = layer('b', 50);
  std::string k1 = "layer-" + l1.Digest.String(), k2 = "layer-" + l2.Digest.String();
  r.pt.Add(m);
  r.pt.AddChildren(m, {l1, l2});
  r.pt.Add(l1);
  r.pt.Add(l1);  // a second announcement reports nothing
  r.pt.MarkExists(l2);
  {
    std::lock_guard l(r.st->mu);
    r.st->active[k1] = content::Status{.Ref = k1, .Offset = 40, .Total = 100};
  }
  r.passes(3);  // the same offset over several passes: one event
  {
    std::lock_guard l(r.st->mu);
    // Both changes happen under one lock, so a pass that no longer finds the job active is sure to
    // find the blob present.
    r.st->active.erase(k1);
    r.st->complete.insert(l1.Digest);
  }
  r.passes(2);
  r.pt.ExtractProgress(l1, 30);
  r.passes(2);
  // Progress equal to the blob's size of 100 marks the end of the extraction.
  r.pt.ExtractProgress(l1, 100);
  r.passes(2);
  r.stop();
  auto ev = r.rec.of(k1);
  // Four events come once (waiting, downloading, complete, extracted), and the 700 ms of passes(2)
  // leave room for at least two "extracting" polls, which makes six.
  ASSERT_GE(ev.size(), 6u);
  EXPECT_EQ(ev[0], "waiting 0/100");
  EXPECT_EQ(ev[1], "downloading 40/100");
  EXPECT_EQ(ev[2], "complete 100/100");
  EXPECT_EQ(ev[3], "extracting 30/100");
  EXPECT_EQ(ev.back(), "extracted 100/100");
  // The number of "extracting" events depends on timing, so the loop checks whatever lies between
  // the third event and the last.
  for (size_t i = 3; i + 1 < ev.size(); ++i) EXPECT_EQ(ev[i], "extracting 30/100") << i;
  EXPECT_EQ(r.rec.of(k2), (std::vector<std::string>{"waiting 0/50", "already exists 50/50"}));

  std::lock_guard l(r.rec.mu);
  for (const auto& e : r.rec.events) {
    if (e.Name == k1) {
      // The layer names the manifest as its parent, while the manifest, which nobody announced as
      // a child, falls back to the image name.
      EXPECT_EQ(e.Parents, std::vector<std::string>{"manifest-" + m.Digest.String()}) << e.Event;
    } else if (e.Name == "manifest-" + m.Digest.String()) {
      EXPECT_EQ(e.Parents, std::vector<std::string>{"reg.test/app:v1"}) << e.Event;
    } else if (e.Event == "already exists") {
      EXPECT_TRUE(e.Parents.empty());
    }
    ASSERT_TRUE(e.Desc) << e.Event;
  }
}

// An extraction of a blob never announced makes a record without a
// "waiting" event; a listing that fails leaves every waiting job to the
// presence check.
TEST(ProgressTracker, ExtractionOnlyAndFailingListing) {
  running r;
  auto l1 = layer('c', 10), l2 = layer('d', 20);
  {
    std::lock_guard l(r.st->mu);
    r.st->failList = true;
    r.st->complete.insert(l2.Digest);
  }
  // Ten of ten bytes at the first report, so the job goes straight to "extracted" with no
  // "extracting" before it.
  r.pt.ExtractProgress(l1, 10);
  r.pt.Add(l2);
  r.passes(2);
  r.stop();
  EXPECT_EQ(r.rec.of("layer-" + l1.Digest.String()), std::vector<std::string>{"extracted 10/10"});
  EXPECT_EQ(r.rec.of("layer-" + l2.Digest.String()),
            (std::vector<std::string>{"waiting 0/20", "complete 20/20"}));
}

TEST(ProgressTracker, AnnouncementsAfterTheEndReturnAtOnce) {
  running r;
  r.stop();
  // Ten announcements overfill the queue's single slot, so this loop would hang if the ended task
  // still left Add blocking.
  for (int i = 0; i < 10; ++i) r.pt.Add(layer('e', i + 1));
  std::lock_guard l(r.rec.mu);
  EXPECT_TRUE(r.rec.events.empty());
}

TEST(ProgressTracker, WaitGivesUpOnATaskThatNeverEnds) {
  // HandleProgress is never started here, so the limit is what ends the wait.
  ProgressTracker pt("x", "downloading");
  auto started = std::chrono::steady_clock::now();
  pt.Wait(std::chrono::milliseconds(200));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
}

// The push's upload table.
TEST(PushStatus, OffsetsAndCompletion) {
  pushStatus s;
  auto d = layer('a', 100);
  s.add("k", d);
  // A count of zero changes nothing, and the next two add up: 10 + 20 = 30.
  s.update("k", 0);
  s.update("k", 10);
  s.update("k", 20);
  s.update("unknown", 5);
  ASSERT_TRUE(s.Status("k"));
  EXPECT_EQ(s.Status("k")->Offset, 30);
  EXPECT_EQ(s.Status("k")->Total, 100);
  auto started = s.Status("k")->StartedAt;
  s.add("k", d);  // keeps the first record
  EXPECT_EQ(s.Status("k")->StartedAt, started);
  EXPECT_EQ(s.Status("k")->Offset, 30);
  s.markComplete("k", d);
  EXPECT_FALSE(s.Status("k"));
  EXPECT_TRUE(s.Check(d.Digest));
  // Completion is kept by digest, so a new key for the same blob gets no active record.
  s.add("k2", d);  // its digest is complete already
  EXPECT_FALSE(s.Status("k2"));
}

// A pusher whose writers fail at commit, and one that finds the blob there.
class fakePusher final : public remotes::Pusher {
 public:
  explicit fakePusher(bool exists) : exists_(exists) {}
  Result<std::unique_ptr<content::Writer>> Push(const Context&, const oci::Descriptor&) override {
    if (exists_) return Fail(faultset::Wrap(faultset::ErrAlreadyExists(), "present"));
    struct w final : content::Writer {
      ioutil::IoResult Write(std::span<const char> b) override { return {.n = b.size()}; }
      Result<void> Close() override { return Ok(); }
      Result<void> Commit(const Context&, int64_t, const digest::Digest&, const std::vector<content::Opt>&) override {
        return Fail(faultset::Errorf("commit refused"));
      }
      digest::Digest Digest() override { return {}; }
      Result<content::Status> Status() override { return content::Status{}; }
      Result<void> Truncate(int64_t) override { return Ok(); }
    };
    return std::unique_ptr<content::Writer>(std::make_unique<w>());
  }

 private:
  bool exists_;
};

TEST(ProgressPusher, MarksBlobsComplete) {
  auto d = layer('a', 3);
  {
    auto pt = std::make_shared<ProgressTracker>("x", "uploading");
    // No task drains this tracker. The path makes no announcement, because neither Push nor the
    // refused commit reports the blob as already existing.
    progressPusher pp(std::make_shared<fakePusher>(false), pt);
    auto w = pp.Push(Context(), d);
    ASSERT_TRUE(w);
    EXPECT_FALSE(*pp.Check(Context(), d.Digest));
    EXPECT_EQ((*w)->WriteString("abc").n, 3u);
    auto active = *pp.Active(Context(), {});
    EXPECT_EQ(active->Status(remotes::MakeRefKey(Context(), d))->Offset, 3);
    auto r = (*w)->Commit(Context(), 3, d.Digest, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "commit refused");
    EXPECT_TRUE(*pp.Check(Context(), d.Digest));
  }
  {
    running r;
    // The no-op deleter lends out the fixture's member as a shared_ptr; the fixture keeps
    // ownership, and the wrapper is destroyed before it.
    auto pt = std::shared_ptr<ProgressTracker>(&r.pt, [](ProgressTracker*) {});
    progressPusher pp(std::make_shared<fakePusher>(true), pt);
    auto w = pp.Push(Context(), d);
    ASSERT_FALSE(w);
    EXPECT_TRUE(faultset::IsAlreadyExists(w.error()));
    EXPECT_TRUE(*pp.Check(Context(), d.Digest));
    r.passes(1);
    r.stop();
    EXPECT_EQ(r.rec.of("layer-" + d.Digest.String()),
              (std::vector<std::string>{"waiting 0/3", "already exists 3/3"}));
  }
}

}  // namespace
}  // namespace hullbay::local
