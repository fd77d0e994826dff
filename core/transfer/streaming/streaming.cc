#include "core/transfer/streaming/streaming.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "core/diff/diff.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "faultset/pkg/errgrpc/status.h"
#include "log/log.h"
#include "pkg/ioutil/pipe.h"
#include "pkg/sync/queue.h"
#include "pkg/sync/wait_group.h"
#include "types/transfer/streaming.pb.h"

namespace hullbay::transferstreaming {
namespace {

namespace tt = types::transfer;

constexpr char kStatusURL[] = "google.rpc.Status";

const std::string& dataURL() {
  static const std::string u = anykind::TypeURL(tt::Data());
  return u;
}
const std::string& windowURL() {
  static const std::string u = anykind::TypeURL(tt::WindowUpdate());
  return u;
}

ioutil::BufferPool& bufferPool() {
  static ioutil::BufferPool* p = new ioutil::BufferPool(kDataChunkLimit, 64);
  return *p;
}

// A Data message holding b, encoded straight into the Any's value: field 1
// as length-delimited bytes (what the generated code writes, with one copy
// of the payload instead of two).
anykind::Any dataAny(std::span<const char> b) {
  anykind::Any a{dataURL(), {}};
  if (b.empty()) return a;  // proto3 leaves an empty field out
  char head[11];
  size_t h = 0;
  head[h++] = 0x0a;
  for (uint64_t n = b.size(); ; n >>= 7) {
    if (n < 0x80) {
      head[h++] = static_cast<char>(n);
      break;
    }
    head[h++] = static_cast<char>((n & 0x7f) | 0x80);
  }
  a.value.reserve(h + b.size());
  a.value.append(head, h);
  a.value.append(b.data(), b.size());
  return a;
}

// The payload of a received Data message: `value` itself, from `*off` on,
// when it holds field 1 alone (every encoder writes it so); a parsed copy
// otherwise. False when it is not a Data message.
bool takeData(std::string& value, size_t* off) {
  *off = 0;
  if (value.empty()) return true;
  if (static_cast<unsigned char>(value[0]) == 0x0a) {
    uint64_t n = 0;
    size_t i = 1;
    for (int shift = 0; i < value.size() && shift < 64; shift += 7) {
      auto c = static_cast<unsigned char>(value[i++]);
      n |= static_cast<uint64_t>(c & 0x7f) << shift;
      if ((c & 0x80) == 0) {
        if (n == value.size() - i) {
          *off = i;
          return true;
        }
        break;
      }
    }
  }
  tt::Data d;
  if (!d.ParseFromString(value)) return false;
  value = std::move(*d.mutable_data());
  return true;
}

anykind::Any windowAny(int32_t n) {
  tt::WindowUpdate u;
  u.set_update(n);
  return anykind::Any{windowURL(), u.SerializeAsString()};
}

// The error a status message carries.
Error statusError(const anykind::Any& a) {
  auto st = errgrpc::UnmarshalStatus(a.value);
  if (!st) return faultset::Wrap(st.error(), "failed to unmarshal received status");
  if (st->ok()) return faultset::Errorf("stream ended with an empty error status");
  return errgrpc::ToNative(errgrpc::StatusError(*st));
}

// The type name of an unexpected message for log lines.
std::string typeOf(const anykind::Any& a) { return a.type_url; }

bool quietEnd(const Error& err) { return streaming::IsEOF(err) || faultset::IsCanceled(err); }

// A received payload: the bytes of buf from off on.
struct chunk {
  std::string buf;
  size_t off = 0;
};

// What ReceiveStream's task and its reader share. Received payloads wait in
// `chunks` (moved, not copied) until the reader takes them. A side wakes the
// other only when that one sleeps, and after letting the lock go, so that a
// hand-over costs no system call while both are busy and one wake when not.
struct receiveState {
  std::mutex mu;
  std::condition_variable readable;  // the reader waits for a payload
  std::condition_variable writable;  // the receiving task waits for room
  std::deque<chunk> chunks;          // guarded by mu
  bool closed = false;               // guarded by mu: no payload comes any more
  bool reader_closed = false;        // guarded by mu
  bool reader_waits = false;         // guarded by mu
  bool receiver_waits = false;       // guarded by mu
  Error end;                         // guarded by mu: how the data ended (null: normally)
  // guarded by mu: the reader waits no later than this (see SetReadDeadline)
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool timed_out = false;  // guarded by mu: the last Pop gave up at the deadline

  // False when the reader has gone.
  bool Push(chunk c) {
    std::unique_lock l(mu);
    while (chunks.size() >= kReceiveBufferChunks && !closed) {
      receiver_waits = true;
      writable.wait(l);
    }
    receiver_waits = false;
    if (closed) return false;
    chunks.push_back(std::move(c));
    bool wake = reader_waits;
    l.unlock();
    if (wake) readable.notify_one();
    return true;
  }

  // The next payload; nullopt once no payload comes any more, or when the
  // read deadline passed first (timed_out).
  std::optional<chunk> Pop() {
    std::unique_lock l(mu);
    timed_out = false;
    while (chunks.empty() && !closed) {
      reader_waits = true;
      if (!deadline) {
        readable.wait(l);
      } else if (readable.wait_until(l, *deadline) == std::cv_status::timeout && chunks.empty() && !closed) {
        timed_out = true;
        break;
      }
    }
    reader_waits = false;
    if (chunks.empty()) return std::nullopt;
    chunk c = std::move(chunks.front());
    chunks.pop_front();
    bool wake = receiver_waits;
    l.unlock();
    if (wake) writable.notify_one();
    return c;
  }

  // No payload comes any more: the stream ended with `err` (null: normally)
  // or the reader has gone.
  void Finish(const Error& err, bool by_reader) {
    {
      std::lock_guard l(mu);
      if (by_reader) {
        reader_closed = true;
        chunks.clear();
      } else if (!closed) {
        end = err;
      }
      closed = true;
    }
    readable.notify_all();
    writable.notify_all();
  }
};

class receiver final : public ByteStreamReader, public ioutil::WriterTo {
 public:
  explicit receiver(std::shared_ptr<receiveState> s) : s_(std::move(s)) {}
  ~receiver() override { (void)Close(); }

  void SetReadDeadline(std::chrono::steady_clock::time_point t) override {
    {
      std::lock_guard l(s_->mu);
      s_->deadline = t;
    }
    s_->readable.notify_all();
  }

  ioutil::IoResult Read(std::span<char> buf) override {
    if (closed_) return {0, ioutil::ErrClosedPipe()};
    while (cur_.off == cur_.buf.size()) {
      auto c = s_->Pop();
      if (!c) return {0, ended()};
      cur_ = std::move(*c);
      if (buf.empty()) return {0, Error()};
    }
    size_t n = std::min(buf.size(), cur_.buf.size() - cur_.off);
    std::memcpy(buf.data(), cur_.buf.data() + cur_.off, n);
    cur_.off += n;
    return {n, Error()};
  }

  // Copies hand each payload to w as it is, without a copy through a
  // buffer of their own.
  ioutil::CopyResult WriteTo(ioutil::Writer& w) override {
    ioutil::CopyResult res;
    for (;;) {
      if (closed_) return {res.n, ioutil::ErrClosedPipe()};
      if (cur_.off < cur_.buf.size()) {
        std::span<const char> b(cur_.buf.data() + cur_.off, cur_.buf.size() - cur_.off);
        ioutil::IoResult wr = w.Write(b);
        cur_.off += wr.n;
        res.n += static_cast<int64_t>(wr.n);
        if (wr.err) return {res.n, wr.err};
        if (wr.n != b.size()) return {res.n, ioutil::ErrShortWrite()};
        continue;
      }
      auto c = s_->Pop();
      if (!c) {
        Error e = ended();
        if (faultset::Is(e, ioutil::ErrEOF())) e = Error();  // a normal end
        return {res.n, e};
      }
      cur_ = std::move(*c);
    }
  }

  // May run on another thread than Read: touches only the shared state.
  Result<void> Close() override {
    closed_ = true;
    s_->Finish(Error(), true);
    return Ok();
  }

 private:
  // Why Pop gave nothing.
  Error ended() {
    std::lock_guard l(s_->mu);
    if (s_->timed_out) return faultset::Wrap(faultset::ErrDeadlineExceeded(), "no more data in time");
    if (s_->reader_closed) return ioutil::ErrClosedPipe();
    return s_->end ? s_->end : ioutil::ErrEOF();
  }

  const std::shared_ptr<receiveState> s_;
  chunk cur_;  // the payload being read, up to what was read of it
  std::atomic<bool> closed_{false};
};

class writer final : public ByteStreamWriter {
 public:
  writer(const Context& ctx, std::shared_ptr<streaming::Stream> s)
      : ctx_(ctx), s_(std::move(s)), done_(ctx_.OnDone([s = s_] { (void)s->Close(); })) {}

  ioutil::IoResult Write(std::span<const char> buf) override {
    size_t n = 0;
    while (n < buf.size()) {
      while (remaining_ <= 0) {
        if (Error e = waitWindow()) return {n, e};
      }
      size_t chunk = std::min({kDataChunkLimit, buf.size() - n, static_cast<size_t>(remaining_)});
      if (auto r = s_->Send(dataAny(buf.subspan(n, chunk))); !r) {
        log::G(ctx_).WithError(r.error()).Error("send failed");
        return {n, r.error()};
      }
      n += chunk;
      remaining_ -= static_cast<int64_t>(chunk);
    }
    return {n, Error()};
  }

  Result<void> Close() override { return CloseWithError(Error()); }

  Result<void> CloseWithError(const Error& err) override {
    if (closed_) return Ok();
    closed_ = true;
    if (err) (void)s_->Send(StatusAny(err));
    return s_->Close();
  }

 private:
  // Receives until a window update arrives. The short-write error when the
  // context ended or the receiver has gone.
  Error waitWindow() {
    if (ctx_.Err()) return ioutil::ErrShortWrite();
    auto a = s_->Recv();
    if (!a) {
      if (!quietEnd(a.error())) log::G(ctx_).WithError(a.error()).Error("send byte stream ended without EOF");
      return ioutil::ErrShortWrite();
    }
    if (a->type_url == windowURL()) {
      tt::WindowUpdate u;
      if (!u.ParseFromString(a->value)) {
        log::G(ctx_).Error("failed to unmarshal stream object");
        return Error();
      }
      remaining_ += u.update();
      return Error();
    }
    log::G(ctx_).Errorf("unexpected stream object of type {}", typeOf(*a));
    return Error();
  }

  const Context ctx_;
  const std::shared_ptr<streaming::Stream> s_;
  // Closes the stream when the context ends, waking a receive or send that
  // waits for the peer. Declared after the stream: dropped before it.
  context::DoneRegistration done_;
  int64_t remaining_ = 0;
  bool closed_ = false;
};

}  // namespace

std::string GenerateID(const std::string& prefix) { return prefix + "-" + diff::UniquePart(); }

anykind::Any StatusAny(const Error& err) {
  Error g = errgrpc::ToGRPC(err);
  errgrpc::Status st;
  if (const errgrpc::Status* s = errgrpc::FromError(g)) st = *s;
  if (st.ok()) st = errgrpc::Status{errgrpc::kUnknown, err.Text(), {}};
  return anykind::Any{kStatusURL, errgrpc::MarshalStatus(st)};
}

// ---- Tasks ----

struct Tasks::State {
  sync::WaitGroup wg;
};

Tasks::Tasks() : s_(std::make_shared<State>()) {}
Tasks::~Tasks() { Wait(); }

void Tasks::Go(std::function<void()> fn) {
  s_->wg.Add(1);
  std::thread([s = s_, fn = std::move(fn)] {
    fn();
    s->wg.Done();
  }).detach();
}

void Tasks::Wait() { s_->wg.Wait(); }

namespace {
constexpr context::Key<std::shared_ptr<Tasks>> kTasksKey{"transfer-tasks"};
}  // namespace

Context WithTasks(const Context& ctx, std::shared_ptr<Tasks> tasks) { return ctx.WithValue(kTasksKey, std::move(tasks)); }

void Go(const Context& ctx, std::function<void()> fn) {
  if (const auto* t = ctx.Value(kTasksKey); t != nullptr && *t) {
    (*t)->Go(std::move(fn));
    return;
  }
  std::thread(std::move(fn)).detach();
}

// ---- SendStream ----

void SendStream(const Context& ctx, ioutil::Reader& reader, std::shared_ptr<streaming::Stream> stream) {
  auto window = std::make_shared<sync::Queue<int32_t>>(1);

  // Window reader: the only receiver on the stream.
  Go(ctx, [ctx, stream, window] {
    while (!ctx.Err()) {
      auto a = stream->Recv();
      if (!a) {
        if (!quietEnd(a.error())) log::G(ctx).WithError(a.error()).Error("send stream ended without EOF");
        break;
      }
      if (a->type_url == windowURL()) {
        tt::WindowUpdate u;
        if (!u.ParseFromString(a->value)) {
          log::G(ctx).Error("failed to unmarshal stream object");
          continue;
        }
        if (!window->Push(ctx, u.update())) break;
        continue;
      }
      log::G(ctx).Errorf("unexpected stream object of type {}", typeOf(*a));
    }
    window->Close();
  });

  // Sender: the only sender on the stream.
  Go(ctx, [ctx, &reader, stream, window] {
    ioutil::BufferPool::Buffer buf = bufferPool().Get();
    std::span<char> b = buf.span();
    int64_t win = 0;
    Error fail;
    for (;;) {
      if (win > 0) {
        if (auto u = window->TryPop()) win += *u;
        if (ctx.Err()) break;
      } else {
        auto u = window->Pop(ctx);
        if (!u) break;
        win = *u;
        continue;
      }
      size_t want = std::min(static_cast<size_t>(win), b.size());
      auto [n, err] = reader.Read(b.first(want));
      if (n > 0) {
        win -= static_cast<int64_t>(n);
        if (auto r = stream->Send(dataAny(b.first(n))); !r) {
          log::G(ctx).WithError(r.error()).Error("send failed");
          break;
        }
      }
      if (err) {
        if (!faultset::Is(err, ioutil::ErrEOF())) {
          log::G(ctx).WithError(err).Error("failed to read stream source");
          fail = err;
        }
        break;
      }
    }
    if (fail) (void)stream->Send(StatusAny(fail));
    (void)stream->Close();
  });
}

// ---- ReceiveStream ----

std::shared_ptr<ByteStreamReader> ReceiveStream(const Context& ctx, std::shared_ptr<streaming::Stream> stream) {
  auto st = std::make_shared<receiveState>();

  // The only task that receives on the stream and the only one that sends
  // window updates on it. A window update is a few bytes into a socket
  // buffer that has room: sending it here costs less than handing it to
  // another thread. The task waits for the reader only when
  // kReceiveBufferChunks payloads are waiting unread.
  Go(ctx, [ctx, stream, st] {
    // The end of the context ends the data and the stream, whatever the
    // task waits for (a receive, room for a payload).
    auto done = ctx.OnDone([ctx, stream, st] {
      st->Finish(ctx.Err(), false);
      (void)stream->Close();
    });
    int64_t credit = 0;
    Error update_err;
    Error end;
    for (;;) {
      if (credit < kWindowGrant) {
        if (auto res = stream->Send(windowAny(kWindowGrant)); res) {
          credit += kWindowGrant;
        } else if (!streaming::IsEOF(res.error())) {
          update_err = res.error();
        }
      }
      auto a = stream->Recv();
      if (!a) {
        const Error& e = a.error();
        if (streaming::IsEOF(e)) {
          end = Error();
        } else if (faultset::IsCanceled(e)) {
          end = ctx.Err() ? ctx.Err() : faultset::Errorf("stream ended before end of data");
        } else {
          end = faultset::Wrap(e, "received failed");
        }
        break;
      }
      if (update_err) {
        end = faultset::Wrap(update_err, "failed to send window update");
        break;
      }
      if (a->type_url == dataURL()) {
        chunk c;
        c.buf = std::move(a->value);
        if (!takeData(c.buf, &c.off)) {
          end = faultset::Errorf("failed to unmarshal received object: invalid {}", a->type_url);
          break;
        }
        size_t n = c.buf.size() - c.off;
        credit -= static_cast<int64_t>(n);
        if (n == 0) continue;
        if (!st->Push(std::move(c))) {
          end = ioutil::ErrClosedPipe();  // the reader has gone
          break;
        }
        continue;
      }
      if (a->type_url == kStatusURL) {
        end = statusError(*a);
        break;
      }
      if (auto obj = anykind::UnmarshalAny(*a); !obj) {
        end = faultset::Wrap(obj.error(), "failed to unmarshal received object");
        break;
      }
      log::G(ctx).Warnf("Ignoring unknown stream object of type {}", typeOf(*a));
    }
    st->Finish(end, false);
    (void)stream->Close();
  });
  return std::make_shared<receiver>(std::move(st));
}

std::unique_ptr<ByteStreamWriter> WriteByteStream(const Context& ctx, std::shared_ptr<streaming::Stream> stream) {
  return std::make_unique<writer>(ctx, std::move(stream));
}

}  // namespace hullbay::transferstreaming
