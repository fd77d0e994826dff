// Conn and Listener: the byte streams ferrow runs over.
//
// A Conn is any reliable byte stream; a unix stream socket in practice
// (UnixConn), a multiplexed sub-stream later. It may expose a raw descriptor
// (Fd() >= 0) for the peer-credential handshake.
//
// Closing a descriptor does not wake a thread blocked on it, so ending a
// connection is two steps: Shutdown() wakes every blocked Read/Write (they
// fail or see end-of-file), and Close() releases the descriptor once no
// thread uses the Conn any more. ferrow calls Close() from the one thread
// that reads.
//
// Thread-safety: one reader and one writer may use a Conn at once;
// Shutdown()/ShutdownRead() may be called from any thread.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "faultset/error.h"

namespace hullbay::ferrow {

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads up to n bytes; 0 means the peer closed its side.
  virtual Result<size_t> Read(void* buf, size_t n) = 0;
  // Writes every byte of the pieces, in order, or fails.
  virtual Result<void> WriteAll(std::span<iovec> pieces) = 0;
  // Stops reading: a blocked or later Read sees end-of-file once the data
  // already received is consumed; the peer's further writes fail.
  virtual void ShutdownRead() = 0;
  // Wakes every blocked Read and Write; later ones fail.
  virtual void Shutdown() = 0;
  // Releases the connection. Only once no thread uses it.
  virtual void Close() = 0;
  // The raw descriptor, or -1 when the connection has none.
  virtual int Fd() const { return -1; }
  // Waits until a Read would not block (true), or until `wake_fd` or
  // `done_fd` (each -1 when unused) is readable while the connection is not
  // (false). Only for connections with a descriptor; the default polls
  // Fd(). A connection whose descriptor is no socket overrides it.
  virtual Result<bool> WaitReadable(int wake_fd, int done_fd);
  // Whether this is a unix-domain stream socket.
  virtual bool IsUnix() const { return false; }
};

// A connection over a connected socket descriptor, which it owns.
class FdConn : public Conn {
 public:
  explicit FdConn(int fd);
  ~FdConn() override;
  Result<size_t> Read(void* buf, size_t n) override;
  Result<void> WriteAll(std::span<iovec> pieces) override;
  void ShutdownRead() override;
  void Shutdown() override;
  void Close() override;
  int Fd() const override { return fd_; }
  bool IsUnix() const override;

 private:
  int fd_;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection. Errors carry errno; temporary ones (EMFILE, ENFILE,
  // ENOBUFS, ENOMEM, ECONNABORTED, EINTR) are worth retrying.
  virtual Result<std::unique_ptr<Conn>> Accept() = 0;
  // Wakes a blocked Accept, which then fails; idempotent.
  virtual void Shutdown() = 0;
  virtual std::string Addr() const = 0;
};

// Whether an Accept error is temporary.
bool IsTemporary(const Error& err);

// A listener on a unix socket path (created with mode 0660 by default; a
// stale socket file is replaced, any other file at the path is an error). A
// path starting with '@' is an abstract socket. The file is removed when the
// listener is destroyed.
Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path, int mode = 0660);
// A listener over a socket that already listens (for example one created with
// its mode and owner by pkg/dialer, or inherited). It owns the descriptor; the
// path is only reported by Addr() and is not removed.
std::unique_ptr<Listener> NewFdListener(int fd, std::string addr);
// Connects to a unix socket path.
Result<std::unique_ptr<Conn>> DialUnix(const std::string& path);

}  // namespace hullbay::ferrow
