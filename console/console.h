// Consoles: pseudo-terminal masters with terminal operations, and an epoll
// loop that lets many consoles be copied without a thread blocked in each.
//
//   auto con = HB_TRY(console::ConsoleFromFile(std::move(file)));
//   HB_CHECK(con->SetRaw());                     // raw, output processing kept
//   auto ep = HB_TRY(console::NewEpoller());
//   std::thread loop([&] { (void)ep->Wait(); });  // the one event loop
//   std::shared_ptr<console::EpollConsole> ec = HB_TRY(ep->Add(std::move(con)));
//   ec->Read(...);   // waits for input instead of failing with EAGAIN/EIO
//   ec->Shutdown([&](int fd) { return ep->CloseConsole(fd); });
//   ep->Close();     // ends the loop
//
// An EpollConsole puts the descriptor in non-blocking mode and registers it
// edge-triggered; a read or write that meets EAGAIN or EIO (a hang-up, e.g.
// no process holds the terminal's other side yet) waits for the loop to
// report the descriptor ready. After Shutdown a read that finds nothing, and
// a writer woken by Shutdown that meets a hang-up again, return that error
// instead of waiting; a second Shutdown does nothing.
//
// Thread-safety: one reader and one writer may use an EpollConsole at once
// (further ones queue); Add, CloseConsole and Shutdown may come from any
// thread; Wait runs on the loop's thread only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "faultset/error.h"
#include "pkg/sys/file.h"

namespace hullbay::console {

// The outcome of a read or write: the bytes moved, and the failure, if any,
// that ended it (both may be set).
struct IOResult {
  size_t n = 0;
  Error err;
};

// What a console is made from.
class File {
 public:
  virtual ~File() = default;
  virtual Result<void> Close() = 0;
  virtual int Fd() const = 0;
  virtual std::string Name() const = 0;
  virtual IOResult Read(void* buf, size_t n) = 0;
  virtual IOResult Write(const void* buf, size_t n) = 0;
};

// A File over an open descriptor of the system.
class OsFile final : public File {
 public:
  explicit OsFile(std::unique_ptr<sys::File> f) : f_(std::move(f)) {}
  OsFile(int fd, std::string name) : f_(std::make_unique<sys::File>(fd, std::move(name))) {}
  Result<void> Close() override { return f_->Close(); }
  int Fd() const override { return f_->Fd(); }
  std::string Name() const override { return f_->Name(); }
  // One read; writes until everything is written or a write fails.
  IOResult Read(void* buf, size_t n) override;
  IOResult Write(const void* buf, size_t n) override;

 private:
  std::unique_ptr<sys::File> f_;
};

// The kernel's window-size record.
struct WinSize {
  uint16_t height = 0;  // rows
  uint16_t width = 0;   // columns
  uint16_t x = 0;       // width in pixels
  uint16_t y = 0;       // height in pixels
  bool operator==(const WinSize&) const = default;
};

class Console {
 public:
  virtual ~Console() = default;
  virtual Result<void> Close() = 0;
  virtual Result<void> DisableEcho() = 0;
  virtual int Fd() const = 0;
  virtual std::string Name() const = 0;
  virtual IOResult Read(void* buf, size_t n) = 0;
  // Restores the attributes read when the console was made.
  virtual Result<void> Reset() = 0;
  virtual Result<void> Resize(const WinSize& ws) = 0;
  virtual Result<void> ResizeFrom(Console& other) = 0;
  // Raw mode with output post-processing (OPOST) kept on.
  virtual Result<void> SetRaw() = 0;
  virtual Result<WinSize> Size() = 0;
  virtual IOResult Write(const void* buf, size_t n) = 0;
};

// "provided file is not a console".
const Error& ErrNotAConsole();
// "short write".
const Error& ErrShortWrite();
// "EOF": nothing read into a non-empty buffer.
const Error& ErrEOF();

// Wraps a terminal; fails with ErrNotAConsole() for anything else.
Result<std::unique_ptr<Console>> ConsoleFromFile(std::unique_ptr<File> f);

// True for a failure whose system error is EAGAIN or EIO.
bool IsHangup(const Error& err);

class Epoller;

class EpollConsole final : public Console {
 public:
  ~EpollConsole() override = default;
  Result<void> Close() override { return console_->Close(); }
  Result<void> DisableEcho() override { return console_->DisableEcho(); }
  int Fd() const override { return console_->Fd(); }
  std::string Name() const override { return console_->Name(); }
  Result<void> Reset() override { return console_->Reset(); }
  Result<void> Resize(const WinSize& ws) override { return console_->Resize(ws); }
  Result<void> ResizeFrom(Console& other) override { return console_->ResizeFrom(other); }
  Result<void> SetRaw() override { return console_->SetRaw(); }
  Result<WinSize> Size() override { return console_->Size(); }
  // Fill what can be read, waiting after EAGAIN/EIO; ErrEOF() when nothing
  // was read without error.
  IOResult Read(void* buf, size_t n) override;
  // Writes everything, waiting after EAGAIN/EIO.
  IOResult Write(const void* buf, size_t n) override;
  // Wakes every waiter, marks the console closed and calls close_fn with
  // its descriptor; the wrapped console stays open. Later calls do nothing
  // and succeed.
  Result<void> Shutdown(const std::function<Result<void>(int)>& close_fn);

 private:
  friend class Epoller;
  EpollConsole(std::unique_ptr<Console> c, int fd) : console_(std::move(c)), sysfd_(fd) {}
  void SignalRead();
  void SignalWrite();

  std::unique_ptr<Console> console_;  // constant after construction
  const int sysfd_;
  std::mutex read_mu_;
  std::condition_variable readc_;  // with read_mu_
  std::mutex write_mu_;
  std::condition_variable writec_;  // with write_mu_
  bool closed_ = false;  // guarded by read_mu_ and write_mu_ (both to write)
};

class Epoller {
 public:
  ~Epoller();
  Epoller(const Epoller&) = delete;
  Epoller& operator=(const Epoller&) = delete;

  // Registers the console (non-blocking, edge-triggered).
  Result<std::shared_ptr<EpollConsole>> Add(std::unique_ptr<Console> c);
  // The event loop; returns only with an error (after Close: the epoll
  // descriptor's failure).
  Result<void> Wait();
  // Forgets the descriptor and deregisters it; the deregistration's result.
  Result<void> CloseConsole(int fd);
  // The first call closes the epoll instance and ends Wait; later calls
  // fail with "file already closed".
  Result<void> Close();

 private:
  friend Result<std::unique_ptr<Epoller>> NewEpoller();
  explicit Epoller(int efd, int wake_fd) : efd_(efd), wake_fd_(wake_fd) {}

  const int efd_;
  // Wakes Wait at Close: closing an epoll descriptor does not wake a thread
  // inside epoll_wait on it.
  const int wake_fd_;
  std::mutex mu_;
  std::map<int, std::shared_ptr<EpollConsole>> fd_mapping_;  // guarded by mu_
  std::once_flag close_once_;
  std::atomic<bool> closed_{false};
  std::mutex wait_mu_;  // held by Wait; Close waits for it before closing
};

Result<std::unique_ptr<Epoller>> NewEpoller();

}  // namespace hullbay::console
