// Test helper: mounting an EROFS snapshotter's mount list by hand, the way
// the mount manager activates it, in the test's own mount namespace.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/mount/mount.h"
#include "core/snapshots/snapshots.h"

namespace hullbay::erofs::testing {

// Mounts a list the way the mount manager activates it, for the shapes a
// directory-mode snapshotter returns: erofs and bind records on directories
// of their own, "{{ mount N }}" and "{{ overlay A B }}" replaced by those
// directories, the last record on `target`. Unmounts everything on exit.
class Activation {
 public:
  Activation(const snapshots::MountList& mounts, const std::string& scratch, const std::string& target) {
    std::vector<std::string> points;
    for (size_t i = 0; i < mounts.size(); ++i) {
      mount::Mount m = mounts[i];
      std::string point = i + 1 == mounts.size() ? target : scratch + "/m" + std::to_string(i);
      ::mkdir(point.c_str(), 0755);
      auto subst = [&](std::string s) {
        for (size_t j = 0; j < points.size(); ++j) {
          std::string t = "{{ mount " + std::to_string(j) + " }}";
          for (size_t at; (at = s.find(t)) != std::string::npos;) s.replace(at, t.size(), points[j]);
        }
        size_t at = s.find("{{ overlay ");
        if (at != std::string::npos) {
          size_t a = 0, b = 0;
          sscanf(s.c_str() + at, "{{ overlay %zu %zu }}", &a, &b);
          std::string joined;
          for (size_t j = a; j <= b; ++j) joined += (j > a ? ":" : "") + points[j];
          s.replace(at, s.find("}}", at) + 2 - at, joined);
        }
        return s;
      };
      if (m.Type.rfind("format/", 0) == 0) {
        m.Type = m.Type.substr(m.Type.rfind('/') + 1);
        m.Source = subst(m.Source);
        for (auto& o : m.Options) o = subst(o);
      }
      auto r = m.MountTo(point);
      EXPECT_TRUE(r.has_value()) << m.Type << " " << m.Source << ": " << r.error().Text();
      if (!r) return;
      points.push_back(point);
      mounted_.push_back(point);
    }
  }
  ~Activation() {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) (void)mount::UnmountAll(*it, MNT_DETACH);
  }

 private:
  std::vector<std::string> mounted_;
};

}  // namespace hullbay::erofs::testing
