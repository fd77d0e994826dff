/*
 * Checks the display's exact output by feeding it hand-made transfer events under a clock the
 * tests move themselves. Fixture owns the display, collects what it writes in out and supplies the
 * time from t; Take returns the text since the last call and empties it. desc, ev and top build
 * descriptors, blob events and transfer-level events, and feedPull plays the opening of a pull for
 * both output modes. No ticker thread runs: the tests call Tick directly, so each drawing happens
 * at a known time.
 */
#include "cmd/hullbayctl/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hullbay::hullbayctl {
namespace {

using namespace std::chrono_literals;

const std::string kLayerType = "application/vnd.oci.image.layer.v1.tar+gzip";
const std::string kManifestType = "application/vnd.oci.image.manifest.v1+json";

// fill must be a hex digit to make a valid digest. It is repeated 64 times, so the short ID in the
// output is that character 12 times over.
oci::Descriptor desc(char fill, const std::string& mt, int64_t size) {
  oci::Descriptor d;
  d.MediaType = mt;
  d.Digest = *digest::Digest::Parse("sha256:" + std::string(64, fill));
  d.Size = size;
  return d;
}

// The descriptor is set, so the display keys the blob by digest and the name plays no part.
transfer::Progress ev(const std::string& event, const oci::Descriptor& d, int64_t progress = 0, int64_t total = 0) {
  transfer::Progress p;
  p.Event = event;
  p.Name = "layer-" + d.Digest.String();
  p.Progress = progress;
  p.Total = total;
  p.Desc = d;
  return p;
}

transfer::Progress top(const std::string& event, std::optional<oci::Descriptor> d = std::nullopt) {
  transfer::Progress p;
  p.Event = event;
  p.Name = "127.0.0.1:5000/busybox:1";
  p.Desc = d;
  return p;
}

struct Fixture {
  // Time stands still unless a test adds to it, which makes rates and durations exact.
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point{} + 1000h;
  std::string out;
  std::unique_ptr<ProgressDisplay> d;

  explicit Fixture(bool terminal, bool unpack = true) {
    // The callbacks capture this, so a Fixture has to stay where it was constructed. d is declared
    // last and is destroyed before the members they use.
    d = std::make_unique<ProgressDisplay>(ProgressOptions{
        .terminal = terminal,
        .unpack = unpack,
        .width = 100,
        .write = [this](std::string_view s) { out += s; },
        .now = [this] { return t; },
    });
  }
  std::string Take() { return std::exchange(out, ""); }
};

bool hasEscape(const std::string& s) { return s.find('\x1b') != std::string::npos || s.find('\r') != std::string::npos; }

// A pull of a manifest and one layer, fed to both modes alike.
void feedPull(Fixture& f, const oci::Descriptor& m, const oci::Descriptor& layer) {
  f.d->Update(top("Pulling from OCI Registry (127.0.0.1:5000/busybox:1)"));
  f.d->Update(top("fetching image content", m));
  f.d->Update(ev("waiting", m, 0, m.Size));
  f.d->Update(ev("complete", m, m.Size, m.Size));
  f.d->Update(ev("waiting", layer, 0, layer.Size));
  // Time spent waiting before the first byte count must not lower the rate: it is (501000 - 1000)
  // bytes over the following second, 500 kB/s.
  f.t += 300ms;
  f.d->Update(ev("downloading", layer, 1000, layer.Size));
  f.t += 1s;
  f.d->Update(ev("downloading", layer, 501000, layer.Size));
}

TEST(ProgressDisplay, TerminalRedrawsInPlaceAtMostTenTimesASecond) {
  Fixture f(true);
  auto m = desc('a', kManifestType, 500);
  auto layer = desc('b', kLayerType, 2000000);
  feedPull(f, m, layer);
  EXPECT_EQ(f.Take(), "") << "nothing is drawn before the first tick";

  f.d->Tick();
  std::string first = f.Take();
  EXPECT_EQ(first,
            "\raaaaaaaaaaaa  done         [====================]  500 B / 500 B\x1b[K\n"
            "\rbbbbbbbbbbbb  downloading  [=====>              ]  501 kB / 2 MB  500 kB/s\x1b[K\n");

  // A change within 100 ms of the last drawing waits for a later tick.
  f.d->Update(ev("downloading", layer, 1001000, layer.Size));
  // 50 ms is too soon to draw, but the change stays pending; the next 50 ms reach the interval
  // exactly, which is enough.
  f.t += 50ms;
  f.d->Tick();
  EXPECT_EQ(f.Take(), "");
  f.t += 50ms;
  f.d->Tick();
  std::string second = f.Take();
  EXPECT_EQ(second.rfind("\x1b[2A", 0), 0u) << "the cursor goes back over both lines: " << second;
  EXPECT_NE(second.find("bbbbbbbbbbbb  downloading  [==========>         ]  1 MB / 2 MB"), std::string::npos)
      << second;

  // Nothing changed: no drawing.
  f.t += 1s;
  f.d->Tick();
  EXPECT_EQ(f.Take(), "");

  // The fixture unpacks, so "complete" moves the layer to unpacking and only "extracted" finishes
  // it.
  f.d->Update(ev("complete", layer, layer.Size, layer.Size));
  f.t += 200ms;
  f.d->Tick();
  EXPECT_NE(f.Take().find("bbbbbbbbbbbb  unpacking"), std::string::npos);
  f.d->Update(ev("extracted", layer, layer.Size, layer.Size));
  f.d->Update(top("saved", m));
  f.t += 300ms;
  f.d->Finish("pulled", "127.0.0.1:5000/busybox:1");
  std::string last = f.Take();
  EXPECT_NE(last.find("bbbbbbbbbbbb  done         [====================]  2 MB / 2 MB\x1b[K\n"),
            std::string::npos)
      << last;
  // The digest comes from the "saved" event because Finish gets none. The time is the sum of the
  // steps: 300 ms, 1 s, 50 ms, 50 ms, 1 s, 200 ms and 300 ms.
  EXPECT_NE(last.find("pulled 127.0.0.1:5000/busybox:1 " + m.Digest.String() + " 2 MB in 2.9s\n"),
            std::string::npos)
      << last;
  // After the end, events and ticks draw nothing.
  f.d->Update(ev("extracted", layer, layer.Size, layer.Size));
  f.d->Tick();
  EXPECT_EQ(f.Take(), "");
}

TEST(ProgressDisplay, PipePrintsOnePlainLinePerBlobWhenItIsDone) {
  Fixture f(false);
  auto m = desc('a', kManifestType, 500);
  auto layer = desc('b', kLayerType, 2000000);
  feedPull(f, m, layer);
  for (int i = 0; i < 5; ++i) {
    f.t += 200ms;
    f.d->Tick();
  }
  EXPECT_EQ(f.Take(), "aaaaaaaaaaaa  done  500 B\n") << "only the finished manifest";
  f.d->Update(ev("complete", layer, layer.Size, layer.Size));
  EXPECT_EQ(f.Take(), "") << "a layer of an unpacking pull is done once extracted";
  f.d->Update(ev("extracting", layer, 10, layer.Size));
  f.d->Update(ev("extracted", layer, layer.Size, layer.Size));
  // The repeated event must not print a second line.
  f.d->Update(ev("extracted", layer, layer.Size, layer.Size));
  EXPECT_EQ(f.Take(), "bbbbbbbbbbbb  done  2 MB\n");
  f.d->Finish("pulled", "busybox:1", "sha256:feed");
  std::string last = f.Take();
  // The given digest wins over the root seen in the events. The feed takes 1.3 s and the five
  // ticks 1 s; 2000500 bytes print as 2 MB.
  EXPECT_EQ(last, "pulled busybox:1 sha256:feed 2 MB in 2.3s\n");
  EXPECT_FALSE(hasEscape(last));
}

TEST(ProgressDisplay, FinishCompletesWhatTheEventsLeftOpen) {
  // A layer whose snapshot was there already reports no extraction; a
  // cancelled transfer is only drawn, never closed.
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal);
    Fixture f(terminal);
    auto layer = desc('c', kLayerType, 3000);
    f.d->Update(ev("waiting", layer, 0, layer.Size));
    f.d->Update(ev("already exists", layer, layer.Size, layer.Size));
    // This blob never gets past waiting, so only Finish can close it. Together the two make 3010
    // bytes, shown as 3.01 kB, and the unmoved clock gives 0s.
    f.d->Update(ev("waiting", desc('d', kLayerType, 10), 0, 10));
    f.d->Finish("pulled", "busybox:1", "sha256:feed");
    std::string out = f.Take();
    if (!terminal) {
      EXPECT_EQ(out, "cccccccccccc  done  3 kB\ndddddddddddd  done  10 B\npulled busybox:1 sha256:feed 3.01 kB in 0s\n");
    } else {
      EXPECT_NE(out.find("cccccccccccc  done"), std::string::npos);
      EXPECT_NE(out.find("dddddddddddd  done"), std::string::npos);
    }
  }
  for (bool terminal : {false, true}) {
    Fixture f(terminal);
    f.d->Update(ev("waiting", desc('e', kLayerType, 10), 0, 10));
    f.d->Abort();
    std::string out = f.Take();
    EXPECT_EQ(out.find("pulled"), std::string::npos);
    EXPECT_EQ(out.find("done"), std::string::npos);
    // A terminal still gets a last drawing with the blob waiting, so only the pipe's output must
    // be empty.
    if (!terminal) {
      EXPECT_EQ(out, "");
    }
  }
}

TEST(ProgressDisplay, PushAndStreams) {
  Fixture f(true, false);
  auto layer = desc('f', kLayerType, 4000);
  // Notes the root digest but adds no line, as the event names the transfer and not a blob.
  f.d->Update(top("pushing content", desc('9', kManifestType, 400)));
  f.d->Update(ev("waiting", layer, 0, layer.Size));
  f.d->Update(ev("uploading", layer, 2000, layer.Size));
  // Total 0 means unknown: the bar stays at its first cell and no total is printed.
  f.d->Stream("archive", "reading", 100, 0);
  f.d->Tick();
  std::string out = f.Take();
  EXPECT_NE(out.find("ffffffffffff  uploading    [==========>         ]  2 kB / 4 kB"), std::string::npos) << out;
  EXPECT_NE(out.find("archive       reading      [>                   ]  100 B\x1b[K"), std::string::npos) << out;
  EXPECT_EQ(f.d->RootDigest(), "sha256:" + std::string(64, '9'));
  // A stream of unknown length counts what went through it once done.
  {
    Fixture pipe(false);
    pipe.d->Stream("archive", "writing", 300, 0);
    pipe.d->Finish("exported", "out.tar");
    EXPECT_EQ(pipe.Take(), "archive  done  300 B\nexported out.tar 300 B in 0s\n");
  }
  // Without unpacking, a completed layer is done at once.
  f.d->Update(ev("complete", layer, layer.Size, layer.Size));
  f.t += 1s;
  f.d->Tick();
  EXPECT_NE(f.Take().find("ffffffffffff  done"), std::string::npos);
}

TEST(ProgressDisplay, LinesFitTheTerminal) {
  std::string out;
  // No clock is given, so the steady clock runs; the first tick draws regardless of the time
  // passed.
  ProgressDisplay d({.terminal = true, .width = 30, .write = [&](std::string_view s) { out += s; }});
  d.Update(ev("downloading", desc('a', kLayerType, 9000000), 10, 9000000));
  d.Tick();
  ASSERT_EQ(out.rfind("\r", 0), 0u);
  auto end = out.find("\x1b[K");
  ASSERT_NE(end, std::string::npos);
  // A width of 30 leaves 29 characters of text. The 1 taken off is the leading carriage return.
  EXPECT_EQ(end - 1, 29u) << out;
}

}  // namespace
}  // namespace hullbay::hullbayctl
