// A writer whose lines become log lines of an entry, for programs and
// libraries that write text (HTTP dumps, child output) where the structured
// log should have it.
//
//   auto w = log::NewWriter(log::G(ctx));      // each line at info level
//   w->WriteString("first line\nsecond ");
//   w->WriteString("half\n");                   // "second half"
//   w->Flush();                                 // a last line without "\n"
//
// Thread-safety: one writer may be shared; lines are assembled under a lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "log/log.h"
#include "pkg/ioutil/ioutil.h"

namespace hullbay::log {

class LineWriter : public ioutil::Writer {
 public:
  LineWriter(Entry entry, Level level) : entry_(std::move(entry)), level_(level) {}
  ~LineWriter() override { Flush(); }
  ioutil::IoResult Write(std::span<const char> buf) override;
  // Logs what is left of an unfinished line.
  void Flush();

 private:
  Entry entry_;
  Level level_;
  std::mutex mu_;
  std::string pending_;  // guarded by mu_
};

std::shared_ptr<LineWriter> NewWriter(const Entry& entry, Level level = Level::kInfo);

}  // namespace hullbay::log
