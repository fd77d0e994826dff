/*
 * Pushes one manifest or blob to a registry and gives the caller a writer for its bytes. A push
 * checks the tracker, asks the registry whether it has the content, prepares the PUT, then starts
 * an upload thread that runs it. That thread and the writer meet in a shared Handoff: the thread
 * puts in a pipe for each body it needs and later a response or an error, and the writer takes
 * them out in Write and Commit. Progress lives in the tracker under the ref, so later pushes can
 * tell finished, running and abandoned ones apart. Commit must follow the last Write, and Close
 * ends the exchange.
 */
#include "core/remotes/docker/pusher.h"

#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "core/images/mediatypes.h"
#include "core/remotes/docker/errcode.h"
#include "core/remotes/distribution.h"
#include "core/remotes/fetch.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/ioutil/pipe.h"

namespace hullbay::remotes::docker {
namespace {

Timestamp Now() { return Timestamp::Now(); }

// Keeps push records in a map under one mutex, and hands out a per-ref lock that is separate from
// it, so a push holding its ref's lock can still read and set statuses. GetStatus returns a copy:
// a change to it counts only after SetStatus stores it back.
class MemoryTracker : public StatusTrackLocker {
 public:
  Result<PushStatus> GetStatus(const std::string& ref) override {
    std::lock_guard l(mu_);
    auto it = statuses_.find(ref);
    if (it == statuses_.end()) {
      return Fail(faultset::Wrap(faultset::ErrNotFound(), fmt::format("status for ref {}", ref)));
    }
    return it->second;
  }
  void SetStatus(const std::string& ref, PushStatus status) override {
    std::lock_guard l(mu_);
    statuses_[ref] = std::move(status);
  }
  void Lock(const std::string& ref) override { (void)locker_.Lock(Context(), ref); }
  void Unlock(const std::string& ref) override { locker_.Unlock(ref); }

 private:
  std::mutex mu_;
  std::map<std::string, PushStatus> statuses_;  // guarded by mu_
  kmutex::KeyMutex locker_;
};

// What the upload task and the body function hand the writer: one slot
// each, filled when empty, waited on with `done`.
struct Handoff {
  // Guards the slots below and goes with cv. The slots share one condition variable, so every
  // change is followed by notify_all and every waiter tests its own condition again.
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<ioutil::PipeWriter> new_pipe;  // guarded by mu
  std::optional<httpclient::Response> resp;      // guarded by mu
  Error err;                                     // guarded by mu
  bool has_err = false;                          // guarded by mu
  // Set once and not cleared. From then on the Put functions stop waiting and drop what they were
  // given, which lets the upload thread finish after the writer has gone.
  bool done = false;                             // guarded by mu

  // Waits until the writer has taken the previous pipe, so a second attempt cannot overwrite one
  // that is still unclaimed. Returns false after done, and the caller must then not use the pipe's
  // reader as a body.
  bool PutPipe(std::shared_ptr<ioutil::PipeWriter> p) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return !new_pipe || done; });
    if (done) return false;
    new_pipe = std::move(p);
    cv.notify_all();
    return true;
  }
  void PutResponse(httpclient::Response r) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return !resp || done; });
    if (done) {
      // Nobody will take this response any more, so its body is closed here, where the last chance
      // to do so lies.
      r.Body->Close();
      return;
    }
    resp = std::move(r);
    cv.notify_all();
  }
  void PutError(Error e) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return !has_err || done; });
    if (done) return;
    err = std::move(e);
    has_err = true;
    cv.notify_all();
  }
  void Done() {
    std::lock_guard l(mu);
    done = true;
    cv.notify_all();
  }
};

// A request body reading the pipe.
class PipeBody : public httpclient::Body {
 public:
  explicit PipeBody(std::shared_ptr<ioutil::PipeReader> r) : r_(std::move(r)) {}
  ioutil::IoResult Read(std::span<char> buf) override { return r_->Read(buf); }
  void Close() override { r_->Close(); }

 private:
  std::shared_ptr<ioutil::PipeReader> r_;
};

class PushWriter : public content::Writer {
 public:
  PushWriter(std::string ref, digest::Digest expected, std::shared_ptr<StatusTracker> tracker,
             std::shared_ptr<Handoff> h)
      : ref_(std::move(ref)), expected_(std::move(expected)), tracker_(std::move(tracker)), h_(std::move(h)) {}
  // Close must come before the join: it sets done and breaks the pipe, which frees an upload
  // blocked on either. The second join covers a Close that returned early because done was already
  // set. Destroying a joinable std::thread would end the process.
  ~PushWriter() override {
    (void)Close();
    if (upload_.joinable()) upload_.join();
  }
  void SetUpload(std::thread t) { upload_ = std::move(t); }

  ioutil::IoResult Write(std::span<const char> buf) override {
    auto st = tracker_->GetStatus(ref_);
    if (!st) return {0, st.error()};
    // The first Write has to wait for the upload thread to ask for a body. Later writes only
    // glance at the slot, because a pipe found there then means that the request is being sent
    // again.
    if (!pipe_) {
      std::unique_lock l(h_->mu);
      h_->cv.wait(l, [&] { return h_->new_pipe || h_->done; });
      if (!h_->new_pipe) return {0, ioutil::ErrClosedPipe()};
      pipe_ = std::move(h_->new_pipe);
      h_->new_pipe.reset();
      h_->cv.notify_all();
    } else {
      std::shared_ptr<ioutil::PipeWriter> p;
      {
        // Looks without waiting: with no new pipe and no done, the current pipe is still the one
        // in use. The lock ends with this scope, before ReplacePipe touches the tracker.
        std::lock_guard l(h_->mu);
        if (h_->new_pipe) {
          p = std::move(h_->new_pipe);
          h_->new_pipe.reset();
          h_->cv.notify_all();
        } else if (h_->done) {
          return {0, ioutil::ErrClosedPipe()};
        }
      }
      // No byte of buf is taken here. ReplacePipe returns the reset error, or the tracker's error,
      // and the caller has to start again from the first byte of the content.
      if (p) return {0, ReplacePipe(std::move(p))};
    }
    auto r = pipe_->Write(buf);
    Error result = r.err;
    if (r.err && faultset::Is(r.err, ioutil::ErrClosedPipe())) {
      // The request stopped reading: see why.
      std::unique_lock l(h_->mu);
      h_->cv.wait(l, [&] { return h_->resp || h_->new_pipe || h_->has_err || h_->done; });
      // A new pipe is looked at before a response or an error, since it means another attempt is
      // under way and the data must be sent again.
      if (h_->new_pipe) {
        auto p = std::move(h_->new_pipe);
        h_->new_pipe.reset();
        h_->cv.notify_all();
        l.unlock();
        return {0, ReplacePipe(std::move(p))};
      }
      if (!h_->resp && h_->has_err) {
        result = h_->err;
        // The lock is released first because Close takes the same mutex, which is not recursive.
        // The error was copied out while the lock was held.
        l.unlock();
        (void)Close();
      }
      // A response stays for Commit.
    }
    // Read again rather than reusing st, as the pipe write may have blocked for long. Offset grows
    // by the bytes the pipe took, even when the write failed: with Offset 100, a write of 50 bytes
    // that stops after 20 leaves 120.
    auto st2 = tracker_->GetStatus(ref_);
    if (st2) {
      st2->Status.Offset += static_cast<int64_t>(r.n);
      st2->Status.UpdatedAt = Now();
      tracker_->SetStatus(ref_, *st2);
    }
    return {r.n, result};
  }

  // Can be called repeatedly: only the call that sets done records the outcome and joins the
  // upload. After a successful Commit it leaves the status alone; otherwise it stores ErrClosed,
  // which lets Writer start the same ref again.
  Result<void> Close() override {
    bool first = false;
    std::shared_ptr<ioutil::PipeWriter> pending;
    {
      std::lock_guard l(h_->mu);
      if (!h_->done) {
        h_->done = true;
        first = true;
        h_->cv.notify_all();
      }
      pending = std::move(h_->new_pipe);
      h_->new_pipe.reset();
    }
    // A body handed over but never taken: end it, so that the upload's
    // read of it returns.
    if (pending) pending->CloseWithError(ioutil::ErrClosedPipe());
    if (!first) return Ok();
    // Marked even when no body was ever handed over: otherwise the ref
    // would read as busy for as long as the tracker lives.
    bool committed = false;
    if (auto st = tracker_->GetStatus(ref_); st) {
      committed = st->Committed;
      if (!committed) {
        st->ErrClosed = Error::New("closed incomplete writer");
        tracker_->SetStatus(ref_, *st);
      }
    }
    // An unfinished body is broken off, not ended: the upload must fail
    // rather than wait for an answer to a short body.
    if (pipe_) pipe_->CloseWithError(committed ? Error() : Error::New("closed incomplete writer"));
    // Joined last and without holding the mutex. The upload may be waiting in a Put function or in
    // a read of the pipe, and both need done set and the pipes closed to return.
    if (upload_.joinable()) upload_.join();
    return Ok();
  }

  // Ends the body, waits for the registry's answer and checks it against the size and digest
  // before marking the ref committed. If the request asks for its body again after data was
  // written, it fails with the reset error and the caller must write everything once more.
  Result<void> Commit(const Context& ctx, int64_t size, const digest::Digest& expected_in,
                      const std::vector<content::Opt>&) override {
    if (pipe_) {
      // An empty write tests the pipe. A closed pipe is no failure at this point, because the
      // registry may have answered before reading everything; the loop below finds out what it
      // said.
      auto r = pipe_->Write(std::span<const char>());
      if (r.err && !faultset::Is(r.err, ioutil::ErrClosedPipe())) {
        return Fail(faultset::Wrap(r.err, "pipe error before commit"));
      }
      pipe_->Close();
    }
    httpclient::Response resp;
    while (true) {
      // The lock lives for one turn of the loop, so each continue or break releases it before
      // anything slow happens.
      std::unique_lock l(h_->mu);
      h_->cv.wait(l, [&] { return h_->resp || h_->new_pipe || h_->has_err || h_->done; });
      if (h_->new_pipe) {
        auto p = std::move(h_->new_pipe);
        h_->new_pipe.reset();
        h_->cv.notify_all();
        l.unlock();
        if (pipe_) return Fail(ReplacePipe(std::move(p)));
        // Nothing was written: the body is empty; end it and wait for the answer.
        pipe_ = std::move(p);
        pipe_->Close();
        // Goes back to waiting, since the answer to the empty body is still to come. If yet
        // another pipe arrives, pipe_ is now set and the reset path above is taken.
        continue;
      }
      if (h_->resp) {
        resp = std::move(*h_->resp);
        h_->resp.reset();
        h_->cv.notify_all();
        break;
      }
      if (h_->has_err) {
        Error e = h_->err;
        l.unlock();
        (void)Close();
        return Fail(e);
      }
      // Only done is left as the reason for waking: the writer was closed before any answer was
      // taken.
      return Fail(ioutil::ErrClosedPipe());
    }
    // Closes the response body on every way out below, including the failed checks.
    struct BodyCloser {
      httpclient::BodyPtr b;
      ~BodyCloser() {
        if (b) b->Close();
      }
    } closer{resp.Body};
    int code = resp.StatusCode;
    if (code != 200 && code != 201 && code != 202 && code != 204) return Fail(UnexpectedResponseErr(resp));
    auto st = tracker_->GetStatus(ref_);
    if (!st) return Fail(faultset::Wrap(st.error(), "failed to get status"));
    // Compares the caller's size with the bytes the pipe accepted. For size 10 and Offset 7 the
    // commit fails; a size of 0 means that the caller gave none, and the check is skipped.
    if (size > 0 && size != st->Status.Offset) {
      return Fail(faultset::Errorf("unexpected size {}, expected {}", st->Status.Offset, size));
    }
    digest::Digest expected = expected_in;
    // The caller's digest has to agree with the one the push was started for, since that one was
    // already sent in the request. An empty digest falls back to the stored one.
    if (!expected.empty() && expected != st->Status.Expected) {
      return Fail(faultset::Errorf("unexpected digest received: got {}, expected {}",
                                   gofmt::Quote(st->Status.Expected.String()), gofmt::Quote(expected.String())));
    }
    if (expected.empty()) expected = st->Status.Expected;
    std::string dh = resp.Header.Get("Docker-Content-Digest");
    // The header is optional: without it the status code alone decides and a log line is left.
    // When present it must be well formed and equal to the expected digest.
    if (!dh.empty()) {
      digest::Digest got(dh);
      if (auto v = got.Validate(); !v) return Fail(faultset::Wrap(v.error(), "invalid content digest in response"));
      if (got != expected) return Fail(faultset::Errorf("got digest {}, expected {}", got.String(), expected.String()));
    } else {
      log::G(ctx).Info("registry did not send a Docker-Content-Digest header");
    }
    // Must be stored before Close runs, because Close reads Committed to choose between a normal
    // end and an ErrClosed record.
    st->Committed = true;
    st->Status.UpdatedAt = Now();
    tracker_->SetStatus(ref_, *st);
    return Ok();
  }

  digest::Digest Digest() override { return expected_; }
  Result<content::Status> Status() override {
    auto st = HB_TRY(tracker_->GetStatus(ref_));
    return st.Status;
  }
  Result<void> Truncate(int64_t) override { return Fail(Error::New("cannot truncate remote upload")); }

 private:
  // Swaps in the pipe of a new attempt. With no earlier pipe nothing was lost and the result is an
  // empty error. Otherwise the old pipe is broken off, Offset returns to 0 to match the restarted
  // body, and the reset error tells the caller to begin again.
  Error ReplacePipe(std::shared_ptr<ioutil::PipeWriter> p) {
    if (!pipe_) {
      pipe_ = std::move(p);
      return Error();
    }
    pipe_->CloseWithError(content::ErrWriterReset());
    pipe_ = std::move(p);
    auto st = tracker_->GetStatus(ref_);
    if (!st) return st.error();
    st->Status.Offset = 0;
    st->Status.UpdatedAt = Now();
    tracker_->SetStatus(ref_, *st);
    return content::ErrWriterReset();
  }

  std::string ref_;
  digest::Digest expected_;
  std::shared_ptr<StatusTracker> tracker_;
  // Shared with the upload thread and the body function, so it outlives whichever of them ends
  // first.
  std::shared_ptr<Handoff> h_;
  // The pipe of the current attempt; null until the first Write or Commit takes one from the
  // handoff. Only the caller's side uses it, so it needs no lock.
  std::shared_ptr<ioutil::PipeWriter> pipe_;
  std::thread upload_;
};

}  // namespace

std::shared_ptr<StatusTracker> NewInMemoryTracker() { return std::make_shared<MemoryTracker>(); }

// Picks the tag if the object names one for this very digest, else the digest. With digest D,
// "v1@D" gives "v1", "v1@E" gives D because the tag belongs to other content, and "@D" leaves an
// empty tag and so gives D. An object without "@" is used as it stands.
std::vector<std::string> getManifestPath(const std::string& object, const digest::Digest& dgst) {
  std::string x = object;
  if (size_t at = object.find('@'); at != std::string::npos) {
    x = object.substr(at + 1) == dgst.String() ? object.substr(0, at) : dgst.String();
  }
  if (x.empty()) x = dgst.String();
  return {"manifests", x};
}

Result<std::unique_ptr<content::Writer>> DockerPusher::Push(const Context& ctx, const oci::Descriptor& desc) {
  return push(ctx, desc, MakeRefKey(ctx, desc), false);
}

Result<std::unique_ptr<content::Writer>> DockerPusher::Writer(const Context& ctx,
                                                              const std::vector<content::WriterOpt>& opts) {
  content::WriterOpts wo;
  for (const auto& o : opts) HB_CHECK(o(wo));
  if (wo.Ref.empty()) return Fail(faultset::Wrap(faultset::ErrInvalidArgument(), "ref must not be empty"));
  if (wo.Desc.Digest.empty()) {
    return Fail(faultset::Wrap(faultset::ErrInvalidArgument(), "descriptor digest must not be empty"));
  }
  if (wo.Desc.MediaType.empty()) {
    return Fail(faultset::Wrap(faultset::ErrInvalidArgument(), "descriptor media type must not be empty"));
  }
  return push(ctx, wo.Desc, wo.Ref, true);
}

// Does the work for Push and Writer. With unavailable_on_fail set, a ref whose record is neither
// finished nor closed is refused; without it the push starts over and replaces the record. Content
// the registry already has is reported as an already-exists error, not as a writer.
Result<std::unique_ptr<content::Writer>> DockerPusher::push(const Context& ctx_in, const oci::Descriptor& desc,
                                                            const std::string& ref, bool unavailable_on_fail) {
  // Locking is an optional ability of the tracker. The lock covers the checks and requests up to
  // the return, so two pushes of one ref cannot both pass the status check; the upload itself runs
  // after it is released, and the stored status then marks the ref as busy.
  auto* locker = dynamic_cast<StatusTrackLocker*>(tracker_.get());
  if (locker) locker->Lock(ref);
  struct Unlock {
    StatusTrackLocker* l;
    const std::string& ref;
    ~Unlock() {
      if (l) l->Unlock(ref);
    }
  } unlock{locker, ref};

  Context ctx = HB_TRY(ContextWithRepositoryScope(ctx_in, base_.refspec, true));
  if (base_.warningHandler) {
    WarningSource src;
    src.Desc = desc;
    src.Digest = desc.Digest;
    ctx = WithWarningSource(ctx, std::move(src));
  }
  if (auto st = tracker_->GetStatus(ref); st) {
    // Committed alone is not enough: the counts must agree too. Records made for content found on
    // the registry leave both at 0, so they match as well.
    if (st->Committed && st->Status.Offset == st->Status.Total) {
      return Fail(faultset::Wrap(faultset::ErrAlreadyExists(), fmt::format("ref {}", ref)));
    }
    if (unavailable_on_fail && !st->ErrClosed) {
      return Fail(faultset::Wrap(faultset::ErrUnavailable(), "push is on-going"));
    }
  } else if (!faultset::IsNotFound(st.error())) {
    return Fail(faultset::Wrap(st.error(), "failed to get status"));
  }

  std::vector<RegistryHost> hosts = base_.filterHosts(HostCapabilityPush);
  if (hosts.empty()) return Fail(faultset::Wrap(faultset::ErrNotFound(), "no push hosts"));
  // Only the first host that can take pushes is used; there is no move to the next one on failure.
  const RegistryHost& host = hosts.front();
  bool is_manifest = images::IsManifestType(desc.MediaType) || images::IsIndexType(desc.MediaType);
  std::vector<std::string> exist_path =
      is_manifest ? getManifestPath(object_, desc.Digest) : std::vector<std::string>{"blobs", desc.Digest.String()};
  std::string ns = base_.refspec.Hostname();

  Request head = base_.request(host, "HEAD", exist_path);
  HB_CHECK(head.addNamespace(ns));
  head.header.Set("Accept", desc.MediaType + ", */*");
  log::G(ctx).WithField("url", head.sanitizedURL()).Debug("checking and pushing to");
  auto hresp = head.doWithRetries(ctx, true);
  if (!hresp) {
    // The check is a shortcut, so failing to authorize it does not stop the push. Other errors do.
    if (!faultset::Is(hresp.error(), ErrInvalidAuthorization())) return Fail(hresp.error());
    log::G(ctx).WithError(hresp.error()).Debug("Unable to check existence, continuing with push");
  } else {
    httpclient::Response r = std::move(*hresp);
    if (r.StatusCode == 200) {
      // A blob or a manifest asked for by digest is proved by the 200 itself. A tag may point at
      // other content, so the digest header has to match; if it does not, the push goes on and the
      // PUT sends the new manifest to that tag.
      bool exists = !is_manifest || exist_path.back() == desc.Digest.String() ||
                    r.Header.Get("Docker-Content-Digest") == desc.Digest.String();
      r.Body->Close();
      if (exists) {
        PushStatus ps;
        ps.Status.Ref = ref;
        ps.Committed = true;
        ps.Exists = true;
        tracker_->SetStatus(ref, ps);
        return Fail(faultset::Wrap(faultset::ErrAlreadyExists(), fmt::format("content {} on remote", desc.Digest.String())));
      }
    } else if (r.StatusCode == 404) {
      r.Body->Close();
    } else {
      Error e = UnexpectedResponseErr(r);
      if (r.StatusCode == 403) {
        // An answer to HEAD carries no body, so the same path is offered as a GET from which the
        // reason for the refusal can be read.
        e = withGETErrorBody(ctx, e, r, [&]() -> Result<httpclient::Response> {
          Request g = base_.request(host, "GET", exist_path);
          HB_CHECK(g.addNamespace(ns));
          g.header.Set("Accept", desc.MediaType + ", */*");
          return g.doWithRetries(ctx, false);
        });
      }
      log::G(ctx).WithError(e).Debug("unexpected response");
      r.Body->Close();
      return Fail(e);
    }
  }

  Request req;
  if (is_manifest) {
    req = base_.request(host, "PUT", getManifestPath(object_, desc.Digest));
    HB_CHECK(req.addNamespace(ns));
    req.header.Add("Content-Type", desc.MediaType);
  } else {
    Request post = base_.request(host, "POST", {"blobs", "uploads/"});
    HB_CHECK(post.addNamespace(ns));
    std::string candidate = selectRepositoryMountCandidate(base_.refspec, desc.Annotations);
    std::optional<httpclient::Response> started;
    std::string mounted_from;
    if (!candidate.empty()) {
      // A copy, so that the plain POST stays unchanged for use when the mount is not authorized.
      Request mreq = post;
      mreq.path += (mreq.path.find('?') == std::string::npos ? "?" : "&");
      mreq.path += "mount=" + desc.Digest.String() + "&from=" + candidate;
      // Mounting reads from another repository, so this request needs pull scope there in addition
      // to the push scope already in ctx.
      Context mctx = ContextWithAppendPullRepositoryScope(ctx, candidate);
      auto mresp = mreq.doWithRetries(mctx, true);
      if (!mresp) {
        if (!faultset::Is(mresp.error(), ErrInvalidAuthorization())) {
          return Fail(faultset::Wrapf(mresp.error(), "pushing with mount from {}", candidate));
        }
        log::G(ctx).Debugf("failed to push with mount from repository {}: {}", candidate, mresp.error().Text());
      } else if (mresp->StatusCode == 201) {
        mounted_from = ns + "/" + candidate;
        started = std::move(*mresp);
      } else if (mresp->StatusCode == 401) {
        log::G(ctx).Debugf("failed to mount from repository {}, not authorized", candidate);
        mresp->Body->Close();
      } else {
        // Other answers are kept, not retried. A 202 means that the registry did not mount but
        // opened a normal upload, whose Location is used below; an error status is reported there.
        started = std::move(*mresp);
      }
    }
    if (!started) {
      auto presp = post.doWithRetries(ctx, true);
      if (!presp) {
        if (faultset::Is(presp.error(), ErrInvalidAuthorization())) {
          return Fail(faultset::Wrap(presp.error(),
                                     "push access denied, repository does not exist or may require authorization"));
        }
        return Fail(presp.error());
      }
      started = std::move(*presp);
    }
    struct BodyCloser {
      httpclient::BodyPtr b;
      ~BodyCloser() { b->Close(); }
    } closer{started->Body};
    int code = started->StatusCode;
    // The registry has the blob now and no upload follows. Offset and Total are both set to the
    // size, so the next push of this ref stops at the status check.
    if (code == 201) {
      PushStatus ps;
      ps.Status.Ref = ref;
      ps.Status.Offset = desc.Size;
      ps.Status.Total = desc.Size;
      ps.Committed = true;
      ps.MountedFrom = mounted_from;
      tracker_->SetStatus(ref, ps);
      return Fail(faultset::Wrap(faultset::ErrAlreadyExists(), fmt::format("content {} on remote", desc.Digest.String())));
    }
    if (code != 200 && code != 202 && code != 204) {
      Error e = UnexpectedResponseErr(*started);
      log::G(ctx).WithError(e).Debug("unexpected response");
      return Fail(e);
    }
    // Where the upload goes.
    std::string location = started->Header.Get("Location");
    // A copy, as the host entry is const and the destination and authorizer may have to change for
    // this upload alone.
    RegistryHost lhost = host;
    httpclient::URL lurl;
    if (location.starts_with("/")) {
      auto u = httpclient::ParseURL(host.Scheme + "://" + host.Host + location);
      if (!u) return Fail(faultset::Wrapf(u.error(), "unable to parse location {}", location));
      lurl = *u;
    } else {
      if (location.find("://") == std::string::npos) location = host.Scheme + "://" + location;
      auto u = httpclient::ParseURL(location);
      if (!u) return Fail(faultset::Wrapf(u.error(), "unable to parse location {}", location));
      lurl = *u;
      if (lurl.Host != lhost.Host || lurl.Scheme != lhost.Scheme) {
        lhost.Host = lurl.Host;
        lhost.Scheme = lurl.Scheme;
        const httpclient::URL* came = started->Request ? &started->Request->Url : nullptr;
        // Credentials for one host must not go to another just because a Location names it. If
        // registry A answers with a Location on B, the authorizer is dropped; if the POST was
        // redirected and B itself answered, it is kept.
        if (!came || came->Host != lurl.Host || came->Scheme != lurl.Scheme) {
          lhost.Authorizer = nullptr;
          log::G(ctx).WithField("host", lurl.Host).WithField("scheme", lurl.Scheme)
              .Debug("upload changed destination, authorizer removed");
        }
      }
    }
    // The Location's own query is kept and the digest added to it, since registries may carry
    // upload state there: "?state=x" becomes a query holding both state and digest.
    httpclient::Values q = lurl.Query();
    q.Add("digest", desc.Digest.String());
    req = base_.request(lhost, "PUT", {});
    req.header.Set("Content-Type", "application/octet-stream");
    req.path = lurl.EscapedPath() + "?" + q.Encode();
    HB_CHECK(req.addNamespace(ns));
  }

  PushStatus started_status;
  started_status.Status.Ref = ref;
  started_status.Status.Total = desc.Size;
  started_status.Status.Expected = desc.Digest;
  started_status.Status.StartedAt = Now();
  // Stored before the writer exists, because Write and Commit fail without a record. It replaces
  // any older one, clearing ErrClosed and Offset, so the ref reads as on-going from here.
  tracker_->SetStatus(ref, started_status);

  auto h = std::make_shared<Handoff>();
  // Called for each attempt that sends the body, and each call makes a fresh pipe, since bytes
  // already read from the old one cannot be replayed. It captures the handoff by value to keep it
  // alive, and fails once the writer is closed.
  req.body = [h]() -> Result<httpclient::BodyPtr> {
    auto [r, w] = ioutil::Pipe();
    if (!h->PutPipe(w)) return Fail(ioutil::ErrClosedPipe());
    return httpclient::BodyPtr(std::make_shared<PipeBody>(r));
  };
  req.size = desc.Size;
  auto writer = std::make_unique<PushWriter>(ref, desc.Digest, tracker_, h);
  // The thread gets its own copies of the request and context and no pointer to the writer. Its
  // outcome travels through the handoff, either as a response for Commit or as an error.
  writer->SetUpload(std::thread([h, req, ctx]() mutable {
    auto resp = req.doWithRetries(ctx, true);
    if (!resp) {
      h->PutError(resp.error());
      return;
    }
    int code = resp->StatusCode;
    if (code == 200 || code == 201 || code == 204) {
      h->PutResponse(std::move(*resp));
      return;
    }
    Error e = UnexpectedResponseErr(*resp);
    log::G(ctx).WithError(e).Debug("unexpected response");
    resp->Body->Close();
    h->PutError(e);
  }));
  return std::unique_ptr<content::Writer>(std::move(writer));
}

}  // namespace hullbay::remotes::docker
