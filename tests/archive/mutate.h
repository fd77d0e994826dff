// Hostile layers made from valid ones, for the mutation test of the layer
// reader and applier and for its longer run under bench/archive.
//
//   mutate::Sandbox sb(top);                  // top/root beside top/canary
//   std::string layer = mutate::Case(seed, sb.Canary());
//   Result<int64_t> r = archive::Apply(ctx, sb.Root(), layer_reader);
//   std::vector<std::string> diffs = sb.OutsideChanges();   // must be empty
//
// A case is a pure function of its seed: a layer of the small corpus
// (plain, PAX, GNU long names, sparse, hard links, whiteouts, opaque
// directories) with one or more mutations: NULs in name-like records, ".."
// and absolute names, names leading through links that point outside the
// root, hard links to files outside, oversized and negative numbers,
// truncation and bit flips. Outside targets always point into the sandbox,
// so an escape shows as a change of the canary.
//
// Thread-safety: plain functions; a Sandbox is used by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/archive/tree.h"

namespace hullbay::mutate {

// The number of corpus layers; Case picks one by seed.
size_t CorpusSize();
// Corpus layer i as it is, unmutated (it applies cleanly).
std::string CorpusLayer(size_t i);
// The layer of one case. `canary` is the absolute path of the directory
// outside the root that hostile names aim at.
std::string Case(uint64_t seed, const std::string& canary);
// A short description of what the case did (for failure messages).
std::string Describe(uint64_t seed, const std::string& canary);

// A fresh directory `top` holding the root to apply into (with a few
// entries of its own, so whiteouts and replacements have something to
// remove) and canary siblings, with their state recorded.
class Sandbox {
 public:
  explicit Sandbox(const std::string& top);
  const std::string& Root() const { return root_; }
  const std::string& Canary() const { return canary_; }
  // Removes the root and makes it afresh (the canaries stay: a case that
  // leaves them unchanged can be followed by the next in the same sandbox).
  Result<void> ResetRoot();
  // Differences of everything outside the root from the recorded state
  // (contents, modes, owners, times, link targets, extended attributes).
  std::vector<std::string> OutsideChanges() const;

 private:
  testtree::Tree Outside() const;
  void MakeRoot();

  std::string top_;
  std::string root_;
  std::string canary_;
  testtree::Tree before_;
};

}  // namespace hullbay::mutate
