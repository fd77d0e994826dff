// hullbayctl's terminal put in raw mode for a process with a terminal, and
// where the named pipes of foreground processes go (cio::StdioCreator of
// pkg/cio/stdio.h attaches the streams).
//
// Thread-safety: RawTerminal belongs to the thread that made it.
#pragma once

#include <termios.h>

#include <memory>
#include <optional>
#include <string>

#include "faultset/error.h"

namespace hullbay::hullbayctl {

// Where the FIFO directories are made (mode 0700, owned by the caller).
inline constexpr char kFifoRoot[] = "/run/hullbayctl/fifo";

// hullbayctl's terminal (standard input) in raw mode while the object
// lives; restored by Restore or the destructor, on every path.
class RawTerminal {
 public:
  // Raw mode on fd; fails when fd is not a terminal.
  static Result<std::unique_ptr<RawTerminal>> Make(int fd);
  ~RawTerminal();
  void Restore();
  // The window size of the terminal: columns, rows.
  static std::optional<std::pair<uint32_t, uint32_t>> Size(int fd);

 private:
  RawTerminal(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  int fd_;
  termios saved_;
  bool restored_ = false;
};

}  // namespace hullbay::hullbayctl
