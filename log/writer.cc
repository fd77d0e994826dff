/*
 * Turns a stream of bytes into log lines: Write logs each completed line through one entry and
 * level, and Flush logs the unfinished tail left in the shared buffer.
 */
#include "log/writer.h"

namespace hullbay::log {

ioutil::IoResult LineWriter::Write(std::span<const char> buf) {
  std::vector<std::string> lines;
  {
    std::lock_guard l(mu_);
    pending_.append(buf.data(), buf.size());
    size_t start = 0;
    // Writing "a\r\nb" logs "a" and keeps "b" pending; an empty line is still logged.
    for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = pending_.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
    }
    pending_.erase(0, start);
  }
  for (const auto& line : lines) entry_.Log(level_, line);
  return {buf.size(), Error()};
}

void LineWriter::Flush() {
  std::string rest;
  {
    std::lock_guard l(mu_);
    rest.swap(pending_);
  }
  if (!rest.empty()) entry_.Log(level_, rest);
}

std::shared_ptr<LineWriter> NewWriter(const Entry& entry, Level level) {
  return std::make_shared<LineWriter>(entry, level);
}

}  // namespace hullbay::log
