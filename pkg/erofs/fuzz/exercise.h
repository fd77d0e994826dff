// What the fuzzer and the corrupt-image test do with one input: open it as
// an EROFS image and walk its tree, reading every entry's status, link
// target and (a bounded amount of) data. Only crashes and hangs count; any
// error is a fine answer.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/erofs/erofs.h"

namespace hullbay::erofsimage::fuzzing {

inline void Exercise(std::string_view data) {
  auto dev = std::make_shared<ioutil::StringReader>(std::string(data));
  // The same bytes stand in for the extra devices.
  auto img = Image::Open(dev, {dev, dev});
  if (!img) return;
  std::vector<std::string> dirs = {"."};
  std::vector<char> buf(1 << 16);
  int budget = 2000;
  while (!dirs.empty() && budget-- > 0) {
    std::string dir = dirs.back();
    dirs.pop_back();
    auto d = (*img)->Open(dir);
    if (!d) continue;
    auto entries = (*d)->ReadDir();
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (budget-- <= 0) break;
      std::string p = dir + "/" + e.name;
      auto fi = (*img)->Lstat(p);
      if (!fi) continue;
      if (S_ISDIR(fi->mode)) {
        // A corrupt directory may list an ancestor: keep paths short, or
        // each lookup walks an ever longer cycle.
        if (std::count(p.begin(), p.end(), '/') < 8) dirs.push_back(p);
      } else if (S_ISLNK(fi->mode)) {
        (void)(*img)->ReadLink(p);
        (void)(*img)->Stat(p);
      } else if (S_ISREG(fi->mode)) {
        auto f = (*img)->Open(p);
        if (!f) continue;
        for (int i = 0; i < 16; ++i) {
          auto r = (*f)->Read(buf);
          if (r.err || r.n == 0) break;
        }
        (void)(*f)->ReadAt(buf, fi->size > 1 ? fi->size - 1 : 0);
      }
    }
  }
}

}  // namespace hullbay::erofsimage::fuzzing
