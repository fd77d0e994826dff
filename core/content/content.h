// content: the vocabulary every content store shares.
//
// Content is a set of immutable blobs addressed by digest. A blob comes
// into being through an ingest: a Writer opened under a caller-chosen
// reference string (the ref), fed with bytes, and committed under the
// digest of those bytes. The local store, the namespaced view of the
// metadata store, the content service and its proxy client all implement or
// consume these interfaces; the helpers that move blobs in and out of any
// store are in content/helpers.h.
//
// Contracts every store keeps (the helpers rely on them):
//   - Writer() on a ref another writer holds fails at once with the
//     unavailable kind.
//   - Writer() with an expected digest whose blob is present, and Commit()
//     of bytes whose blob is present, fail with the already-exists kind.
//   - Commit() with size 0 skips the size check; with an empty expected
//     digest it skips the digest check.
//   - Status().Offset of a writer is the number of bytes it holds; writing
//     continues at that offset.
//   - A Writer is closed by its user on every path (dropping it closes it
//     too). After Commit, whatever its outcome, it takes no more data; a
//     failed commit leaves the ingest for a new writer on the same ref to
//     resume.
//
// Optional capabilities (SequentialReader on a ReaderAt, Syncer on a
// Writer, ReferrersProvider on a provider, StatusRefWalker on a store) are
// found with dynamic_cast.
//
// Thread-safety: stores are safe for concurrent use; a Writer or a
// ReaderAt is driven by one thread at a time (ReadAt may be concurrent).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/digest/digest.h"
#include "pkg/filters/filters.h"
#include "pkg/ioutil/ioutil.h"
#include "pkg/oci/descriptor.h"
#include "pkg/timestamp/timestamp.h"

namespace hullbay::content {

using Labels = std::map<std::string, std::string>;

// What a store knows of one committed blob.
struct Info {
  digest::Digest Digest;
  int64_t Size = 0;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  content::Labels Labels;  // empty when the blob has none
};

// The state of one open ingest.
struct Status {
  std::string Ref;
  int64_t Offset = 0;  // bytes written so far
  int64_t Total = 0;   // expected total size; 0 when unknown
  digest::Digest Expected;
  Timestamp StartedAt;
  Timestamp UpdatedAt;
};

// What a writer is opened with. Stores read Desc.Size (expected total) and
// Desc.Digest (expected digest) and may keep the whole descriptor.
struct WriterOpts {
  std::string Ref;
  oci::Descriptor Desc;
};

using WriterOpt = std::function<Result<void>(WriterOpts&)>;
WriterOpt WithRef(std::string ref);
WriterOpt WithDescriptor(oci::Descriptor desc);

// Fills the Info of a blob at commit time.
using Opt = std::function<Result<void>(Info&)>;
Opt WithLabels(Labels labels);

// Called for each blob of a walk; an error stops the walk and is returned
// by it.
using WalkFunc = std::function<Result<void>(const Info&)>;

// "writer has been reset": a writer whose underlying transfer was restarted
// by its owner returns this from Write or Commit; Copy starts over.
const Error& ErrWriterReset();

// Positional access to one blob.
class ReaderAt : public ioutil::ReaderAt {
 public:
  virtual Result<void> Close() = 0;
  virtual int64_t Size() const = 0;
};

// Capability of a ReaderAt: a sequential reader over the whole blob. The
// reader borrows the ReaderAt's resources and must not outlive it.
class SequentialReader {
 public:
  virtual ~SequentialReader() = default;
  virtual std::unique_ptr<ioutil::Reader> Reader() = 0;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // Only desc.Digest (and, for some stores, desc.Size) is used.
  virtual Result<std::unique_ptr<content::ReaderAt>> ReaderAt(const Context& ctx, const oci::Descriptor& desc) = 0;
};

class Writer;

class Ingester {
 public:
  virtual ~Ingester() = default;
  virtual Result<std::unique_ptr<content::Writer>> Writer(const Context& ctx, const std::vector<WriterOpt>& opts) = 0;
};

class InfoProvider {
 public:
  virtual ~InfoProvider() = default;
  virtual Result<content::Info> Info(const Context& ctx, const digest::Digest& dgst) = 0;
};

class InfoReaderProvider : public virtual InfoProvider, public virtual Provider {};

class Manager : public virtual InfoProvider {
 public:
  // Field paths: none replaces what may change; "labels" replaces all labels;
  // "labels.<key>" sets one label (removed when the info lacks it).
  virtual Result<content::Info> Update(const Context& ctx, const content::Info& info,
                                       std::span<const std::string> fieldpaths) = 0;
  virtual Result<void> Walk(const Context& ctx, const WalkFunc& fn, std::span<const std::string> filters) = 0;
  virtual Result<void> Delete(const Context& ctx, const digest::Digest& dgst) = 0;
};

// The ingest operations of a store.
class IngestManager {
 public:
  virtual ~IngestManager() = default;
  virtual Result<content::Status> Status(const Context& ctx, const std::string& ref) = 0;
  virtual Result<std::vector<content::Status>> ListStatuses(const Context& ctx,
                                                            std::span<const std::string> filters) = 0;
  // Removes the ingest of ref; a ref without one succeeds.
  virtual Result<void> Abort(const Context& ctx, const std::string& ref) = 0;
};

class Store : public virtual Manager,
              public virtual InfoReaderProvider,
              public virtual Ingester,
              public virtual IngestManager {};

class Writer : public ioutil::Writer {
 public:
  // Releases the ingest (keeps it for a later resume). Idempotent.
  virtual Result<void> Close() = 0;
  // size <= 0: no size check; empty expected: no digest check.
  virtual Result<void> Commit(const Context& ctx, int64_t size, const digest::Digest& expected,
                              const std::vector<Opt>& opts) = 0;
  // The digest of the bytes written so far.
  virtual digest::Digest Digest() = 0;
  virtual Result<content::Status> Status() = 0;
  virtual Result<void> Truncate(int64_t size) = 0;
};

// Capability of a Writer: flush written data to stable storage.
class Syncer {
 public:
  virtual ~Syncer() = default;
  virtual Result<void> Sync() = 0;
};

// Capability of a store: the ref of every unfinished ingest, without
// reading their statuses.
class StatusRefWalker {
 public:
  virtual ~StatusRefWalker() = default;
  // fn's error ends the walk and is returned.
  virtual Result<void> WalkStatusRefs(const Context& ctx, const std::function<Result<void>(const std::string&)>& fn) = 0;
};

// Capability of a provider: descriptors that refer to a given one.
class ReferrersProvider {
 public:
  virtual ~ReferrersProvider() = default;
  virtual Result<std::vector<oci::Descriptor>> Referrers(const Context& ctx, const oci::Descriptor& desc) = 0;
};

// The filter adaptor of an Info: "digest" is the digest's text;
// "labels", <key parts...> is the label whose key is the parts joined with
// "." (present when set); every other path is absent. The adaptor refers to
// `info`, which must outlive it.
filters::AdapterFunc AdaptInfo(const Info& info);

}  // namespace hullbay::content
