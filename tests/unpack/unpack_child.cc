// A pull that the unpack tests stop half-way with SIGKILL: it unpacks a tag
// of a layout into the store over a root, prints "committed <chain ID>"
// after each commit, and blocks for ever in the fetch of the top layer.
//
//   unpack_child <layout> <root> <tag>
#include <unistd.h>

#include <cstdio>

#include "platforms/compare.h"
#include "tests/unpack/env.h"

using namespace hullbay;

namespace {

int Die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.Text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: unpack_child <layout> <root> <tag>\n");
    return 2;
  }
  const std::string layout = argv[1], root = argv[2], tag = argv[3];
  auto env = unpacktest::Env::Open(root);
  if (!env) return Die("open", env.error());
  auto manifest = unpacktest::Tag(layout, tag);
  if (!manifest) return Die("tag", manifest.error());
  auto layers = unpacktest::Layers(layout, *manifest);
  if (!layers) return Die("layers", layers.error());
  const digest::Digest top = layers->back().Digest;

  auto counter = std::make_shared<unpacktest::CommitCounter>((*env)->sn());
  counter->on_commit = [](const std::string& name) {
    std::printf("committed %s\n", name.c_str());
    std::fflush(stdout);
  };
  unpacktest::Fetcher f(layout, (*env)->cs());
  f.on_layer = [top](const oci::Descriptor& d) {
    if (d.Digest != top) return;
    for (;;) ::pause();
  };
  unpack::Platform p;
  p.Platform = platforms::Default();
  p.SnapshotterKey = unpacktest::kSnapshotter;
  p.Snapshotter = counter;
  p.Applier = (*env)->applier();
  auto u = unpack::NewUnpacker((*env)->ctx(), (*env)->cs(), {unpack::WithUnpackPlatform(p)});
  if (!u) return Die("unpacker", u.error());
  if (auto r = unpacktest::Dispatch((*env)->ctx(), **u, f.Handler(), *manifest); !r) return Die("walk", r.error());
  if (auto r = (*u)->Wait(); !r) return Die("wait", r.error());
  return 0;
}
