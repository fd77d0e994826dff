/*
 * Decodes gzip, zstd and raw DEFLATE streams and encodes gzip and zstd ones. On reading, the
 * leading bytes are peeked to choose the decoder; gzip goes to an igzip or unpigz child process if
 * one was found, otherwise through isa-l in this process, and each decoder pulls its input on
 * demand. On writing, gzip is cut into blocks that a shared thread pool compresses and the
 * caller's thread writes out in order, while zstd runs wholly in the caller's thread. Sources and
 * destinations are only referred to, so they must outlive the objects made here, and a compressed
 * stream is complete only after Close.
 */
#include "pkg/archive/compression/compression.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/context/context.h"
#include "pkg/process/process.h"
#include "pkg/sync/one_shot.h"
#include "pkg/sys/fd.h"

namespace hullbay::compression {

namespace {

using ioutil::ErrEOF;
using ioutil::IoResult;

// Three things hang on this size: the pooled buffers, the most that Peek can promise, and the read
// size from which BufferedReader goes around its buffer.
constexpr size_t kLookAhead = 32 * 1024;

bool IsEOF(const Error& e) { return e && faultset::Is(e, ErrEOF()); }

// ---- Look-ahead reader ----

ioutil::BufferPool& ReaderPool() {
  // Allocated once and never freed, so readers that are still alive during static destruction can
  // hand their buffers back.
  static auto* pool = new ioutil::BufferPool(kLookAhead);
  return *pool;
}

// A look-ahead reader over the source with a pooled 32 KiB buffer. Once a
// read reports the end of the stream, the buffer goes back to the pool.
class BufferedReader : public ioutil::Reader {
 public:
  explicit BufferedReader(ioutil::Reader* src) : src_(src), buf_(ReaderPool().Get()) {}

  // Up to n (<= 32 KiB) leading bytes, not consumed. Fewer at the end of
  // the stream; an error other than the end is returned.
  Result<std::string_view> Peek(size_t n) {
    // After the end the buffer is back in the pool, so it must not be touched.
    if (done_) return std::string_view();
    std::span<char> b = buf_.span();
    while (len_ - pos_ < n && !eof_) {
      // Unread bytes move to the front first, so that the free space behind them is large enough
      // for the n bytes asked for.
      if (pos_ > 0) {
        std::memmove(b.data(), b.data() + pos_, len_ - pos_);
        len_ -= pos_;
        pos_ = 0;
      }
      // Asks for as much as fits, not just for n: a Peek(10) on a large file may fetch the whole
      // 32 KiB, and Buffered() then says 32768.
      IoResult r = src_->Read(b.subspan(len_));
      len_ += r.n;
      if (r.err) {
        if (!IsEOF(r.err)) return Fail(r.err);
        // Remembered, because the source may report its end together with the last bytes. Read
        // serves those first and then ends without asking the source again.
        eof_ = true;
      }
    }
    return std::string_view(b.data() + pos_, std::min(n, len_ - pos_));
  }

  // Bytes fetched from the source and not read yet; all of them while
  // only Peek was used.
  size_t Buffered() const { return len_ - pos_; }
  bool Untouched() const { return pos_ == 0 && !done_; }

  IoResult Read(std::span<char> out) override {
    if (done_) return {0, ErrEOF()};
    if (out.empty()) return {0, Error()};
    // Buffered bytes go out before the source is asked again, even if they fill only part of out;
    // this keeps the order right after a Peek.
    if (pos_ < len_) {
      size_t n = std::min(out.size(), len_ - pos_);
      std::memcpy(out.data(), buf_.span().data() + pos_, n);
      pos_ += n;
      return {n, Error()};
    }
    if (!eof_) {
      IoResult r;
      // The buffer is empty here, so a large read can go straight into the caller's memory and
      // save a copy. An end reported along with data is held back: the caller gets the data now
      // and the end from a later call.
      if (out.size() >= kLookAhead) {
        r = src_->Read(out);
        if (r.n > 0 || !r.err) return {r.n, IsEOF(r.err) ? Error() : r.err};
      } else {
        r = src_->Read(buf_.span());
        pos_ = 0;
        len_ = r.n;
        if (r.n > 0) {
          if (IsEOF(r.err)) eof_ = true;
          size_t n = std::min(out.size(), len_);
          std::memcpy(out.data(), buf_.span().data(), n);
          pos_ = n;
          return {n, IsEOF(r.err) ? Error() : r.err};
        }
      }
      if (!IsEOF(r.err)) return {0, r.err};
    }
    // The end: give the buffer back and forget the source.
    done_ = true;
    src_ = nullptr;
    buf_ = ioutil::BufferPool::Buffer();
    return {0, ErrEOF()};
  }

 private:
  ioutil::Reader* src_;
  ioutil::BufferPool::Buffer buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
  bool done_ = false;
};

// ---- Wrappers ----

class ReadCloserWrapper : public DecompressReadCloser {
 public:
  ReadCloserWrapper(std::unique_ptr<BufferedReader> buf, std::unique_ptr<ioutil::Reader> dec, Compression c,
                    std::function<Result<void>()> close)
      : buf_(std::move(buf)), dec_(std::move(dec)), c_(c), close_(std::move(close)) {}
  // Closing comes before the members are destroyed, so a child process and its threads are stopped
  // while the buffer they may read from still exists.
  ~ReadCloserWrapper() override { (void)Close(); }
  IoResult Read(std::span<char> b) override { return dec_ ? dec_->Read(b) : buf_->Read(b); }
  Result<void> Close() override {
    // Only the first Close runs the hook and can report its error; later ones, the destructor's
    // included, succeed without doing anything.
    if (closed_) return Ok();
    closed_ = true;
    if (close_) return close_();
    return Ok();
  }
  Compression GetCompression() const override { return c_; }

 private:
  // Declared before dec_ and therefore destroyed after it, since the decoder holds a plain pointer
  // to this buffer.
  std::unique_ptr<BufferedReader> buf_;
  std::unique_ptr<ioutil::Reader> dec_;  // null: read the buffered source itself
  Compression c_;
  std::function<Result<void>()> close_;
  bool closed_ = false;
};

// Passes writes through unchanged. Close neither flushes nor closes the destination, which stays
// the caller's.
class WriteCloserWrapper : public WriteCloser {
 public:
  explicit WriteCloserWrapper(ioutil::Writer& w) : w_(w) {}
  IoResult Write(std::span<const char> b) override { return w_.Write(b); }
  Result<void> Close() override { return Ok(); }

 private:
  ioutil::Writer& w_;
};

// ---- In-process gzip ----

const Error& ErrGzipHeader() {
  static const Error& e = *new Error(Error::New("gzip: invalid header"));
  return e;
}
const Error& ErrGzipChecksum() {
  static const Error& e = *new Error(Error::New("gzip: invalid checksum"));
  return e;
}

// Multi-member gzip through isa-l's inflate, CRC and size checked per
// member; or, made raw, one raw DEFLATE stream (the inflater's default).
class GzipReader : public ioutil::Reader {
 public:
  explicit GzipReader(ioutil::Reader* in, bool raw = false)
      : in_(in), st_(new inflate_state), inbuf_(new uint8_t[kInSize]), raw_(raw) {
    isal_inflate_init(st_.get());
  }

  // Reads the first member's header, so that a bad stream fails at once.
  Result<void> Start() {
    isal_gzip_header hdr;
    isal_gzip_header_init(&hdr);
    // A header can be split over several reads, so hdr and the inflater's state live across the
    // rounds. ISAL_END_INPUT asks for more bytes, and it becomes an error only once the source has
    // none left.
    for (;;) {
      if (st_->avail_in == 0) HB_CHECK(Fill());
      int ret = isal_read_gzip_header(st_.get(), &hdr);
      if (ret == ISAL_DECOMP_OK) break;
      if (ret != ISAL_END_INPUT) return Fail(ErrGzipHeader());
      if (st_->avail_in == 0 && src_eof_) return Fail(ioutil::ErrUnexpectedEOF());
    }
    // The first header has been consumed above, so the inflater must not look for one, but it
    // still has to verify the CRC and size at the member's end.
    st_->crc_flag = ISAL_GZIP_NO_HDR_VER;
    return Ok();
  }

  // Each call returns as soon as it has some output. Errors are kept in err_ and repeated by later
  // calls, and bytes decoded just before an error are returned together with it.
  IoResult Read(std::span<char> out) override {
    if (err_) return {0, err_};
    if (finished_) return {0, ErrEOF()};
    if (out.empty()) return {0, Error()};
    for (;;) {
      if (member_done_ && raw_) {
        finished_ = true;
        return {0, ErrEOF()};
      }
      if (member_done_) {
        // Whether another member follows is known only after looking for more input: a member may
        // end exactly where the buffer does. Running out of input here is a proper end, unlike in
        // the middle of a member.
        if (st_->avail_in == 0 && !src_eof_) {
          if (auto r = Fill(); !r) return Failed(0, r.error());
        }
        if (st_->avail_in == 0 && src_eof_) {
          finished_ = true;
          return {0, ErrEOF()};
        }
        // Another member follows: its header is parsed by the inflater.
        uint8_t* next = st_->next_in;
        // The buffer may already hold the start of the next member, so the input position is
        // carried over the reset.
        uint32_t avail = st_->avail_in;
        isal_inflate_reset(st_.get());
        st_->next_in = next;
        st_->avail_in = avail;
        st_->crc_flag = ISAL_GZIP;
        member_done_ = false;
      }
      if (st_->avail_in == 0 && !src_eof_) {
        if (auto r = Fill(); !r) return Failed(0, r.error());
      }
      st_->next_out = reinterpret_cast<uint8_t*>(out.data());
      // isa-l counts in 32 bits; a larger buffer is filled only in part and the caller reads
      // again.
      st_->avail_out = static_cast<uint32_t>(std::min<size_t>(out.size(), UINT32_MAX));
      uint32_t before = st_->avail_out;
      int ret = isal_inflate(st_.get());
      size_t n = before - st_->avail_out;
      if (ret < 0) {
        Error e = ret == ISAL_INCORRECT_CHECKSUM                                    ? ErrGzipChecksum()
                  : (ret == ISAL_INVALID_WRAPPER || ret == ISAL_UNSUPPORTED_METHOD) ? ErrGzipHeader()
                                                                                    : Error::New("flate: corrupt input");
        return Failed(n, e);
      }
      if (st_->block_state == ISAL_BLOCK_FINISH) member_done_ = true;
      // Without output the loop goes on, which covers empty members and input that so far held
      // only headers. Returning zero bytes without an error would tell the caller nothing.
      if (n > 0) return {n, Error()};
      if (!member_done_ && st_->avail_in == 0 && src_eof_) return Failed(0, ioutil::ErrUnexpectedEOF());
    }
  }

 private:
  static constexpr size_t kInSize = 64 * 1024;

  IoResult Failed(size_t n, Error e) {
    err_ = std::move(e);
    return {n, err_};
  }

  // Overwrites the input buffer from its start, so it may be called only when avail_in is 0. The
  // end of the source is noted in src_eof_ and not returned as an error, because the bytes that
  // came with it still have to be decoded.
  Result<void> Fill() {
    IoResult r = in_->Read(std::span<char>(reinterpret_cast<char*>(inbuf_.get()), kInSize));
    st_->next_in = inbuf_.get();
    st_->avail_in = static_cast<uint32_t>(r.n);
    if (r.err) {
      if (!IsEOF(r.err)) return Fail(r.err);
      src_eof_ = true;
    }
    return Ok();
  }

  ioutil::Reader* in_;
  std::unique_ptr<inflate_state> st_;
  std::unique_ptr<uint8_t[]> inbuf_;
  const bool raw_;  // constant after construction
  bool src_eof_ = false;
  bool member_done_ = false;
  bool finished_ = false;
  Error err_;
};

// ---- zstd ----

class ZstdReader : public ioutil::Reader {
 public:
  // Takes ownership of ds and frees it in the destructor. in_ points into inbuf_, so inbuf_ has to
  // be declared, and thereby built, before it.
  ZstdReader(ioutil::Reader* in, ZSTD_DStream* ds)
      : in_reader_(in), ds_(ds), inbuf_(ZSTD_DStreamInSize()), in_{inbuf_.data(), 0, 0} {}
  ~ZstdReader() override { ZSTD_freeDStream(ds_); }

  IoResult Read(std::span<char> out) override {
    if (err_) return {0, err_};
    if (out.empty()) return {0, Error()};
    for (;;) {
      // New input is fetched only when the old is used up. At the end of the source the decoder is
      // still called with empty input, since it may hold output that did not fit into the previous
      // caller's buffer.
      if (in_.pos == in_.size && !src_eof_) {
        IoResult r = in_reader_->Read(std::span<char>(inbuf_.data(), inbuf_.size()));
        in_.size = r.n;
        in_.pos = 0;
        if (r.err) {
          if (!IsEOF(r.err)) return Failed(0, r.err);
          src_eof_ = true;
        }
      }
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      size_t in_before = in_.pos;
      size_t ret = ZSTD_decompressStream(ds_, &o, &in_);
      if (ZSTD_isError(ret)) return Failed(o.pos, Error::New(std::string("zstd: ") + ZSTD_getErrorName(ret)));
      // 0 means a frame just ended; with no input the decoder answers the
      // size it wants for the next frame, which says nothing about the last.
      if (ret == 0) {
        at_frame_end_ = true;
      } else if (in_.pos != in_before) {
        at_frame_end_ = false;
      }
      if (o.pos > 0) return {o.pos, Error()};
      if (in_.pos == in_.size && src_eof_) {
        // The source may end only between frames. With two frames in a row the flag is set after
        // the first, cleared when bytes of the second are taken in, and set again at its end; a
        // cut in the second frame leaves it cleared and is reported as an unexpected end.
        if (at_frame_end_) return {0, ErrEOF()};
        return Failed(0, ioutil::ErrUnexpectedEOF());
      }
    }
  }

 private:
  IoResult Failed(size_t n, Error e) {
    err_ = std::move(e);
    return {n, err_};
  }

  ioutil::Reader* in_reader_;
  ZSTD_DStream* ds_;
  std::vector<char> inbuf_;
  ZSTD_inBuffer in_;
  bool src_eof_ = false;
  bool at_frame_end_ = false;
  Error err_;
};

// ---- External decompressor ----

bool ParseBool(std::string_view s, bool* v) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return *v = true, true;
  }
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return *v = false, true;
  }
  return false;
}

// Returns the program's path, or an empty string if it is switched off or not found. A variable
// that is unset, empty or not a boolean does not switch it off; the last case is logged as a
// warning.
std::string DetectCommand(const std::string& program, const std::string& disable_env) {
  auto logger = log::G(Context());
  if (const char* v = std::getenv(disable_env.c_str()); v && *v) {
    bool disabled = false;
    if (!ParseBool(v, &disabled)) {
      logger.WithError(faultset::Errorf("strconv.ParseBool: parsing {}: invalid syntax", gofmt::Quote(v)))
          .Warnf("could not parse {}: {}", disable_env, v);
    } else if (disabled) {
      return {};
    }
  }
  const char* path = std::getenv("PATH");
  auto found = process::LookPath(program, path ? path : "");
  if (!found) {
    logger.WithError(found.error()).Debugf("{} not found", program);
    return {};
  }
  return *found;
}

// A process-wide choice, made on the first gzip stream.
const std::string& ChosenDecompressor() {
  // The initializer of a function-level static runs once even with several threads, so the lookup
  // happens once and later changes to PATH or the two variables have no effect. An empty string
  // means that gzip is decoded in this process.
  static const std::string* chosen = [] {
    std::string p = DetectCommand("igzip", "HULLBAY_DISABLE_IGZIP");
    if (!p.empty()) {
      log::G(Context()).Debugf("using igzip for decompression");
      return new std::string(std::move(p));
    }
    p = DetectCommand("unpigz", "HULLBAY_DISABLE_PIGZ");
    if (!p.empty()) log::G(Context()).Debugf("using unpigz for decompression");
    return new std::string(std::move(p));
  }();
  return *chosen;
}

// The decompressed output of a child process: its standard input is fed
// from the source by a feeder thread (through a socket, so a child that
// died makes the feeder fail instead of raising SIGPIPE), its standard
// output is read here, and a waiter thread collects its exit. A failed
// exit is reported after everything it wrote.
class CmdReader : public ioutil::Reader {
 public:
  // With a `direct` descriptor (a regular file positioned at the stream's
  // first byte) the child reads it itself and no feeder is needed.
  static Result<std::unique_ptr<CmdReader>> Start(const Context& ctx, const std::string& path,
                                                  ioutil::Reader* input, sys::UniqueFd direct) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) return Fail(Error::Errno(errno));
    sys::UniqueFd ours(sv[0]), theirs(sv[1]);
    process::Cmd cmd;
    cmd.path = path;
    cmd.args = {path, "-d", "-c"};
    // The child reads either the file itself or its end of the socket pair. The pair is made in
    // both cases and dropped below if the file is used.
    cmd.stdin_ = process::Stdio::Fd(direct ? direct.Get() : theirs.Get());
    cmd.stdout_ = process::Stdio::Pipe();
    cmd.stderr_ = process::Stdio::Capture();
    auto proc = process::Process::Start(cmd);
    if (!proc) return Fail(proc.error());
    // The parent's copy of the child's end must go. While it stayed open, the socket would still
    // have a live peer after the child's death, and the feeder's send would block instead of
    // failing.
    theirs.Reset();
    auto r = std::unique_ptr<CmdReader>(new CmdReader());
    r->ctx_ = ctx;
    r->proc_ = std::move(*proc);
    r->out_.Reset(r->proc_->TakeStdout());
    r->in_ = std::move(ours);
    // Larger kernel buffers on both sides mean fewer wake-ups per megabyte;
    // failures only cost speed.
    (void)::fcntl(r->out_.Get(), F_SETPIPE_SZ, 1 << 20);
    int sndbuf = 1 << 20;
    (void)::setsockopt(r->in_.Get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    CmdReader* self = r.get();
    // The threads hold a plain pointer to the object, which is why Stop joins both of them and the
    // destructor calls Stop.
    r->waiter_ = std::thread([self] {
      auto w = self->proc_->Wait(self->ctx_);
      Error e;
      // What the child wrote to its standard error becomes part of the message, as the exit status
      // alone seldom explains a failure.
      if (!w) e = faultset::Errorf("{}: {}", w.error().Text(), self->proc_->Stderr());
      self->exit_.Set(e);
    });
    if (direct) {
      ours.Reset();
      r->in_.Reset();
    } else {
      r->feeder_ = std::thread([self, input] { self->Feed(input); });
    }
    return r;
  }

  ~CmdReader() override { (void)Stop(); }

  IoResult Read(std::span<char> out) override {
    if (done_) return {0, end_};
    if (out.empty()) return {0, Error()};
    for (;;) {
      ssize_t n = ::read(out_.Get(), out.data(), out.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return {0, Error::PathError("read", "|0", errno)};
      }
      if (n > 0) return {static_cast<size_t>(n), Error()};
      break;
    }
    // The end of the output alone does not prove success: a child that died halfway also closes
    // its pipe. The exit status decides whether the caller sees the end of the stream or an error,
    // and later calls repeat that answer.
    Error e = exit_.Wait();
    done_ = true;
    end_ = e ? e : ErrEOF();
    return {0, end_};
  }

  // Kills the child if it still runs and waits for both threads. The
  // result is the decoder's: a child that had ended on its own with a
  // failure reports it (whether or not a read saw it already); one stopped
  // here because the reader closed early does not; a failed close of the
  // output does.
  Result<void> Stop() {
    if (stopped_) return Ok();
    stopped_ = true;
    // Looked at before cancelling, for afterwards an exit caused by the kill could not be told
    // from the child's own failure.
    std::optional<Error> ended = exit_.TryGet();
    cancel_();
    if (waiter_.joinable()) waiter_.join();
    // Wakes a feeder that is blocked in send on a full socket; without it the join could wait
    // forever.
    if (in_) ::shutdown(in_.Get(), SHUT_RDWR);
    if (feeder_.joinable()) feeder_.join();
    Error err = ended ? *ended : Error();
    // The descriptor is released before it is closed, so its owner does not close it a second
    // time. An earlier failure of the child takes precedence over one of close.
    if (out_ && ::close(out_.Release()) < 0 && errno != EINTR && !err) err = Error::PathError("close", "|0", errno);
    if (err) return Fail(err);
    return Ok();
  }

  // Set by whoever calls Start, right after it succeeds. Stop calls it without checking, so it has
  // to be in place before the reader is stopped or destroyed.
  context::CancelFunc cancel_;

 private:
  CmdReader() = default;

  // Runs on the feeder thread and is the only user of input while the child lives. Bytes that
  // arrive together with an error or the end are still sent; shutting down the write side then
  // gives the child its end of input.
  void Feed(ioutil::Reader* input) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      IoResult r = input->Read(buf);
      size_t off = 0;
      while (off < r.n) {
        ssize_t k = ::send(in_.Get(), buf.data() + off, r.n - off, MSG_NOSIGNAL);
        if (k < 0) {
          if (errno == EINTR) continue;
          ::shutdown(in_.Get(), SHUT_WR);
          return;  // the child went away: its exit tells why
        }
        off += static_cast<size_t>(k);
      }
      if (r.err) break;
    }
    ::shutdown(in_.Get(), SHUT_WR);
  }

  Context ctx_;
  std::unique_ptr<process::Process> proc_;
  sys::UniqueFd out_;
  sys::UniqueFd in_;
  std::thread waiter_;
  std::thread feeder_;
  // Set once by the waiter thread. Read waits for it, while Stop only looks whether it is there
  // already.
  sync::OneShot<Error> exit_;
  bool done_ = false;
  bool stopped_ = false;
  Error end_;
};

// ---- Parallel gzip writer ----

// A fixed set of worker threads for compression blocks, made once.
class CompressPool {
 public:
  static CompressPool& Shared() {
    // Never destroyed, because its detached workers use the mutex and the queue for as long as the
    // process runs.
    static auto* pool = new CompressPool();
    return *pool;
  }
  size_t Size() const { return n_; }
  void Submit(std::function<void()> fn) {
    {
      std::lock_guard l(mu_);
      tasks_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  // hardware_concurrency may answer 0, hence the minimum of one worker. The threads start in the
  // body, when all members, also those declared further down, are already built.
  CompressPool() : n_(std::max(1u, std::thread::hardware_concurrency())) {
    for (size_t i = 0; i < n_; ++i) std::thread([this] { Work(); }).detach();
  }
  void Work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return !tasks_.empty(); });
        fn = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs without the lock, so other workers can take tasks meanwhile.
      fn();
    }
  }
  const size_t n_;  // constant after construction
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
};

// Uncompressed bytes per block. Every block but the last has exactly this size.
constexpr size_t kGzipBlock = 128 * 1024;
// DEFLATE can refer back at most 32 KiB, so more of the previous block would be of no use as a
// dictionary.
constexpr size_t kGzipDict = 32 * 1024;

// One unit of work shared by the writer and a worker. The inputs no longer change once the block
// is submitted, so workers read them without a lock. The worker fills output, crc and ok, and the
// writer may look at those only after done is set.
struct GzipBlock {
  std::shared_ptr<const std::string> input;
  std::shared_ptr<const std::string> prev;  // the input before it, for the dictionary
  bool last = false;
  std::string output;
  uint32_t crc = 0;
  bool ok = true;
  std::promise<void> done;
};

// Compresses one block into a raw DEFLATE piece that can simply be appended to the piece before
// it. It needs only the previous block's plain input, not its compressed output, so neighbouring
// blocks can run at the same time. Failures are left in ok for the writer to find.
void CompressBlock(GzipBlock& b) {
  // One deflate state per worker thread, reset and reused for later blocks, which spares
  // allocating its tables each time.
  thread_local struct Deflater {
    z_stream s{};
    bool ready = false;
    ~Deflater() {
      if (ready) deflateEnd(&s);
    }
  } d;
  if (!d.ready) {
    if (deflateInit2(&d.s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      b.ok = false;
      return;
    }
    d.ready = true;
  } else {
    deflateReset(&d.s);
  }
  const std::string& in = *b.input;
  // Priming with the tail of the previous input lets matches reach across the block border, as
  // they would in a single run. The decoder has those bytes in its window by then.
  if (b.prev && !b.prev->empty()) {
    size_t n = std::min(kGzipDict, b.prev->size());
    deflateSetDictionary(&d.s, reinterpret_cast<const Bytef*>(b.prev->data() + b.prev->size() - n),
                         static_cast<uInt>(n));
  }
  // The block must fit in a single deflate call. deflateBound reckons with a stream ended by
  // Z_FINISH, while a sync flush adds a marker of its own, so some room is added.
  b.output.resize(deflateBound(&d.s, in.size()) + 64);
  d.s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  d.s.avail_in = static_cast<uInt>(in.size());
  d.s.next_out = reinterpret_cast<Bytef*>(b.output.data());
  d.s.avail_out = static_cast<uInt>(b.output.size());
  // A sync flush ends the piece on a byte border without closing the stream, so the next one can
  // follow directly. Only the last block uses Z_FINISH, which marks the end of the whole DEFLATE
  // stream.
  int ret = deflate(&d.s, b.last ? Z_FINISH : Z_SYNC_FLUSH);
  if ((b.last && ret != Z_STREAM_END) || (!b.last && ret != Z_OK) || d.s.avail_in != 0) b.ok = false;
  // Cut to what deflate wrote. erase, not resize: GCC cannot tell that
  // avail_out is within the buffer and warned of resize's growing path.
  b.output.erase(b.output.size() - std::min<size_t>(d.s.avail_out, b.output.size()));
  b.crc = crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(in.data()), in.size());
}

// Writes one gzip member made of blocks compressed in parallel. Write fills cur_; each full block
// is queued, and finished blocks are written in the order they were queued. With 300000 bytes
// written, two blocks of 131072 are queued and 37856 bytes wait for Close.
class GzipWriter : public WriteCloser {
 public:
  explicit GzipWriter(ioutil::Writer& dst) : dst_(dst), max_inflight_(2 * CompressPool::Shared().Size()) {
    cur_ = std::make_shared<std::string>();
    cur_->reserve(kGzipBlock);
  }
  ~GzipWriter() override {
    // Blocks still queued refer to this writer's buffers only through
    // shared pointers, but wait for them so none outlives the stream.
    for (auto& b : inflight_) b->done.get_future().wait();
  }

  IoResult Write(std::span<const char> buf) override {
    if (err_) return {0, err_};
    if (closed_) return {0, Error::New("gzip: write after close")};
    size_t done = 0;
    while (done < buf.size()) {
      size_t n = std::min(buf.size() - done, kGzipBlock - cur_->size());
      cur_->append(buf.data() + done, n);
      done += n;
      // A full block is submitted at once, so cur_ has room whenever the loop comes round and n is
      // never 0.
      if (cur_->size() == kGzipBlock) {
        if (auto r = Submit(false); !r) return {done, r.error()};
      }
    }
    return {done, Error()};
  }

  Result<void> Close() override {
    if (closed_) return err_ ? Fail(err_) : Ok();
    closed_ = true;
    if (err_) return Fail(err_);
    // Submitted even if cur_ is empty: the stream needs a block that finishes it, and for a writer
    // that got no data this also writes the header. After exactly 131072 bytes the last block is
    // an empty one.
    HB_CHECK(Submit(true));
    while (!inflight_.empty()) HB_CHECK(WriteFront());
    char trailer[8];
    for (int i = 0; i < 4; ++i) trailer[i] = static_cast<char>((crc_ >> (8 * i)) & 0xff);
    // Little-endian like the CRC, and only the low 32 bits, as gzip stores the size modulo 2^32. A
    // total of 300000 gives the bytes e0 93 04 00; 5 GiB is stored as 1073741824.
    for (int i = 0; i < 4; ++i) trailer[4 + i] = static_cast<char>((total_ >> (8 * i)) & 0xff);
    return Put(std::string_view(trailer, 8));
  }

 private:
  Result<void> Put(std::string_view s) {
    IoResult r = ioutil::WriteAll(dst_, std::span<const char>(s.data(), s.size()));
    if (r.err) {
      err_ = r.err;
      return Fail(err_);
    }
    return Ok();
  }

  Result<void> Submit(bool last) {
    // The header waits for the first block, so constructing a writer does not touch the
    // destination.
    if (!header_written_) {
      static const char kHeader[10] = {'\x1f', '\x8b', '\x08', 0, 0, 0, 0, 0, 0, '\x03'};
      HB_CHECK(Put(std::string_view(kHeader, 10)));
      header_written_ = true;
    }
    auto b = std::make_shared<GzipBlock>();
    b->input = cur_;
    b->prev = prev_;
    b->last = last;
    prev_ = cur_;
    // A new string is started instead of clearing the old one, which workers may be reading both
    // as this block's input and as the next one's dictionary.
    cur_ = std::make_shared<std::string>();
    cur_->reserve(kGzipBlock);
    // Bounds the memory in use: with 4 workers up to 8 blocks may be pending, and queuing a ninth
    // makes the caller wait for the oldest and write it.
    inflight_.push_back(b);
    CompressPool::Shared().Submit([b] {
      CompressBlock(*b);
      b->done.set_value();
    });
    while (inflight_.size() > max_inflight_) HB_CHECK(WriteFront());
    return Ok();
  }

  Result<void> WriteFront() {
    std::shared_ptr<GzipBlock> b = inflight_.front();
    // Taken off the queue before its future is fetched. A promise gives out its future only once,
    // and the destructor fetches it for the blocks still queued.
    inflight_.pop_front();
    b->done.get_future().wait();
    if (!b->ok) {
      err_ = Error::New("gzip: compression failed");
      return Fail(err_);
    }
    // Each block's CRC was computed on its own from 0; combining needs the length of the later
    // block and gives the CRC of all input so far, which works only in stream order.
    crc_ = static_cast<uint32_t>(crc32_combine(crc_, b->crc, static_cast<z_off_t>(b->input->size())));
    total_ += b->input->size();
    return Put(b->output);
  }

  ioutil::Writer& dst_;
  const size_t max_inflight_;
  std::shared_ptr<std::string> cur_;
  std::shared_ptr<const std::string> prev_;
  std::deque<std::shared_ptr<GzipBlock>> inflight_;
  uint32_t crc_ = 0;
  uint64_t total_ = 0;
  bool header_written_ = false;
  bool closed_ = false;
  Error err_;
};

// ---- zstd writer ----

class ZstdWriter : public WriteCloser {
 public:
  ZstdWriter(ioutil::Writer& dst, ZSTD_CCtx* cctx) : dst_(dst), cctx_(cctx), out_(ZSTD_CStreamOutSize()) {}
  ~ZstdWriter() override { ZSTD_freeCCtx(cctx_); }

  IoResult Write(std::span<const char> buf) override {
    if (err_) return {0, err_};
    ZSTD_inBuffer in{buf.data(), buf.size(), 0};
    while (in.pos < in.size) {
      // zstd may keep input back without producing output, so a successful Write does not mean the
      // bytes have reached the destination.
      if (auto r = Step(&in, ZSTD_e_continue); !r) return {in.pos, r.error()};
    }
    return {buf.size(), Error()};
  }

  Result<void> Close() override {
    if (closed_) return err_ ? Fail(err_) : Ok();
    closed_ = true;
    if (err_) return Fail(err_);
    ZSTD_inBuffer in{nullptr, 0, 0};
    for (;;) {
      // With ZSTD_e_end the result is the amount still to be flushed. One output buffer may not
      // hold it all, so the call is repeated until 0 is left.
      size_t left = HB_TRY(Step(&in, ZSTD_e_end));
      if (left == 0) return Ok();
    }
  }

 private:
  // Runs the encoder once and writes out what it produced, so out_ is free again for the next
  // step. An error from either side is kept in err_ and fails the calls that follow.
  Result<size_t> Step(ZSTD_inBuffer* in, ZSTD_EndDirective mode) {
    ZSTD_outBuffer o{out_.data(), out_.size(), 0};
    size_t ret = ZSTD_compressStream2(cctx_, &o, in, mode);
    if (ZSTD_isError(ret)) {
      err_ = Error::New(std::string("zstd: ") + ZSTD_getErrorName(ret));
      return Fail(err_);
    }
    if (o.pos > 0) {
      IoResult r = ioutil::WriteAll(dst_, std::span<const char>(out_.data(), o.pos));
      if (r.err) {
        err_ = r.err;
        return Fail(err_);
      }
    }
    return ret;
  }

  ioutil::Writer& dst_;
  ZSTD_CCtx* cctx_;
  std::vector<char> out_;
  bool closed_ = false;
  Error err_;
};

}  // namespace

std::string_view Extension(Compression c) {
  switch (c) {
    case kUncompressed:
      return "";
    case kGzip:
      return "gz";
    case kZstd:
      return "zst";
    default:
      return "unknown";
  }
}

Compression DetectCompression(std::span<const char> s) {
  auto has_prefix = [&](std::string_view magic) {
    return s.size() >= magic.size() && std::memcmp(s.data(), magic.data(), magic.size()) == 0;
  };
  if (has_prefix(std::string_view("\x1f\x8b\x08", 3))) return kGzip;
  if (has_prefix(std::string_view("\x28\xb5\x2f\xfd", 4))) return kZstd;
  // Skippable zstd frames have sixteen magic numbers that differ in the low four bits. A stream
  // starting 5a 2a 4d 18 gives 0x184D2A5A, which the mask turns into 0x184D2A50. Eight bytes are
  // required because a size field follows the magic. The casts to unsigned char keep bytes from
  // 0x80 up from being sign-extended.
  if (s.size() >= 8) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(s[0])) |
                 static_cast<uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
                 static_cast<uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(s[3])) << 24;
    if ((v & 0xFFFFFFF0u) == 0x184D2A50u) return kZstd;
  }
  return kUncompressed;
}

const std::string& ExternalDecompressor() { return ChosenDecompressor(); }

namespace {

// A plain file source can be handed to the decompressor as it is, through a
// descriptor of its own positioned where the stream starts (what was peeked
// is still unread), sparing a copy through a feeder thread. Anything else
// (pipes, wrappers that count or hash what passes) is fed.
sys::UniqueFd DirectInput(ioutil::Reader& source, const BufferedReader& buf) {
  auto* file = dynamic_cast<ioutil::File*>(&source);
  if (file == nullptr || !buf.Untouched()) return {};
  struct stat st {};
  if (::fstat(file->Fd(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  off_t pos = ::lseek(file->Fd(), 0, SEEK_CUR);
  // The peek has moved the file on, so the stream starts Buffered() bytes back: a position of
  // 33280 with 32768 bytes buffered gives 512.
  if (pos < 0 || static_cast<size_t>(pos) < buf.Buffered()) return {};
  std::string self = "/proc/self/fd/" + std::to_string(file->Fd());
  // Opening through /proc yields a separate file offset. A dup would share it, and the child's
  // reading would then move the caller's file as well.
  sys::UniqueFd fd(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  if (::lseek(fd.Get(), pos - static_cast<off_t>(buf.Buffered()), SEEK_SET) < 0) return {};
  return fd;
}

}  // namespace

Result<std::unique_ptr<DecompressReadCloser>> DecompressStream(ioutil::Reader& source) {
  auto buf = std::make_unique<BufferedReader>(&source);
  // Detection needs at most eight bytes. A shorter or empty source is no error here: it gives a
  // shorter head, which without a known magic is passed through as uncompressed.
  std::string_view head = HB_TRY(buf->Peek(10));
  Compression c = DetectCompression(std::span<const char>(head.data(), head.size()));
  switch (c) {
    case kGzip: {
      const std::string& cmd = ChosenDecompressor();
      if (!cmd.empty()) {
        auto [ctx, cancel] = Context().WithCancel();
        auto r = CmdReader::Start(ctx, cmd, buf.get(), DirectInput(source, *buf));
        if (!r) {
          // Nobody else holds this cancel function yet, so the context has to be released here.
          cancel();
          return Fail(r.error());
        }
        (*r)->cancel_ = cancel;
        // A plain pointer is enough for the hook, as the wrapper owns both the reader and the
        // hook.
        CmdReader* cr = r->get();
        std::unique_ptr<ioutil::Reader> dec = std::move(*r);
        return std::unique_ptr<DecompressReadCloser>(
            new ReadCloserWrapper(std::move(buf), std::move(dec), c, [cr]() -> Result<void> { return cr->Stop(); }));
      }
      auto g = std::make_unique<GzipReader>(buf.get());
      HB_CHECK(g->Start());
      return std::unique_ptr<DecompressReadCloser>(new ReadCloserWrapper(std::move(buf), std::move(g), c, nullptr));
    }
    case kZstd: {
      ZSTD_DStream* ds = ZSTD_createDStream();
      if (ds == nullptr) return Fail(Error::New("zstd: cannot create a decoder"));
      auto z = std::make_unique<ZstdReader>(buf.get(), ds);
      return std::unique_ptr<DecompressReadCloser>(new ReadCloserWrapper(std::move(buf), std::move(z), c, nullptr));
    }
    default:
      return std::unique_ptr<DecompressReadCloser>(new ReadCloserWrapper(std::move(buf), nullptr, c, nullptr));
  }
}

// Stays in this process whatever ExternalDecompressor says, and reads the first header right away,
// so a source that is not gzip fails here and not on the first Read.
Result<std::unique_ptr<ioutil::Reader>> NewGzipReader(ioutil::Reader& source) {
  auto g = std::make_unique<GzipReader>(&source);
  HB_CHECK(g->Start());
  return std::unique_ptr<ioutil::Reader>(std::move(g));
}

Result<std::unique_ptr<ioutil::Reader>> NewZstdReader(ioutil::Reader& source) {
  ZSTD_DStream* ds = ZSTD_createDStream();
  if (ds == nullptr) return Fail(Error::New("zstd: cannot create a decoder"));
  return std::unique_ptr<ioutil::Reader>(std::make_unique<ZstdReader>(&source, ds));
}

// Nothing is read yet, so errors show up on the first Read. Input is fetched in large pieces, so
// the source may end up positioned past the end of the DEFLATE data.
std::unique_ptr<ioutil::Reader> NewFlateReader(ioutil::Reader& source) {
  return std::make_unique<GzipReader>(&source, true);
}

Result<std::unique_ptr<WriteCloser>> CompressStream(ioutil::Writer& dest, Compression c) {
  switch (c) {
    case kUncompressed:
      return std::unique_ptr<WriteCloser>(new WriteCloserWrapper(dest));
    case kGzip:
      return std::unique_ptr<WriteCloser>(new GzipWriter(dest));
    case kZstd: {
      ZSTD_CCtx* cctx = ZSTD_createCCtx();
      if (cctx == nullptr) return Fail(Error::New("zstd: cannot create an encoder"));
      return std::unique_ptr<WriteCloser>(new ZstdWriter(dest, cctx));
    }
    default:
      return Fail(faultset::Errorf("unsupported compression format {}", Extension(c)));
  }
}

}  // namespace hullbay::compression
