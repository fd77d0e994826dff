#include "tests/archive/mutate.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>

#include <fmt/core.h>

#include "pkg/sys/fs.h"

namespace hullbay::mutate {

namespace {

// One entry as the generator describes it; serialized by hand so that
// every field can carry what no writer would put there.
struct E {
  char type = '0';
  std::string name;
  std::string link;
  std::string data;
  int64_t mode = 0644;
  int64_t uid = 0;
  int64_t gid = 0;
  int64_t devmajor = 0;
  int64_t devminor = 0;
  int64_t mtime = 1600000000;
  std::optional<int64_t> size;  // the size field; default: the data's
  std::vector<std::pair<std::string, std::string>> pax;
  bool gnu_long = false;   // long names as 'L' and 'K' entries, not PAX
  std::string sparse_map;  // non-empty: a PAX 1.0 sparse entry with this map
  std::string realsize;    // its GNU.sparse.realsize record
};

constexpr size_t kBlock = 512;

// An octal field, or base-256 when the value does not fit (negative ones
// included), as tar writes large numbers.
void Numeric(char* f, size_t len, int64_t v) {
  bool fits = v >= 0 && (len - 1) * 3 >= 63 ? true : v >= 0 && v < (int64_t{1} << ((len - 1) * 3));
  if (fits) {
    for (size_t i = len - 1; i-- > 0;) {
      f[i] = static_cast<char>('0' + (v & 7));
      v >>= 3;
    }
    f[len - 1] = '\0';
    return;
  }
  uint64_t u = static_cast<uint64_t>(v);
  for (size_t i = len; i-- > 1;) {
    f[i] = static_cast<char>(u & 0xff);
    u >>= 8;
  }
  f[0] = static_cast<char>(v < 0 ? 0xff : 0x80);
}

void Checksum(char* b) {
  std::memset(b + 148, ' ', 8);
  int64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) sum += static_cast<unsigned char>(b[i]);
  Numeric(b + 148, 7, sum);
  b[155] = ' ';
}

std::string Padded(std::string s) {
  s.resize((s.size() + kBlock - 1) / kBlock * kBlock, '\0');
  return s;
}

std::string PaxRecord(const std::string& k, const std::string& v) {
  size_t base = k.size() + v.size() + 3;
  size_t n = base + std::to_string(base).size();
  if (std::to_string(n).size() + base != n) n = base + std::to_string(n).size();
  return std::to_string(n) + " " + k + "=" + v + "\n";
}

struct Out {
  std::string bytes;
  std::vector<size_t> headers;  // offsets of header blocks
};

void Header(Out* o, char type, const std::string& name, const std::string& link, int64_t size, const E& e) {
  std::string b(kBlock, '\0');
  std::memcpy(b.data(), name.data(), std::min<size_t>(name.size(), 100));
  Numeric(b.data() + 100, 8, e.mode);
  Numeric(b.data() + 108, 8, e.uid);
  Numeric(b.data() + 116, 8, e.gid);
  Numeric(b.data() + 124, 12, size);
  Numeric(b.data() + 136, 12, e.mtime);
  b[156] = type;
  std::memcpy(b.data() + 157, link.data(), std::min<size_t>(link.size(), 100));
  std::memcpy(b.data() + 257, "ustar\0" "00", 8);
  Numeric(b.data() + 329, 8, e.devmajor);
  Numeric(b.data() + 337, 8, e.devminor);
  Checksum(b.data());
  o->headers.push_back(o->bytes.size());
  o->bytes += b;
}

void Serialize(Out* o, const E& e) {
  std::vector<std::pair<std::string, std::string>> recs = e.pax;
  std::string name = e.name, data = e.data;
  if (!e.sparse_map.empty()) {
    recs.emplace_back("GNU.sparse.major", "1");
    recs.emplace_back("GNU.sparse.minor", "0");
    recs.emplace_back("GNU.sparse.name", e.name);
    recs.emplace_back("GNU.sparse.realsize", e.realsize);
    name = "GNUSparseFile.0/s";
    data = Padded(e.sparse_map) + e.data;
  }
  if (e.gnu_long) {
    if (name.size() > 100) {
      std::string d = name + '\0';
      Header(o, 'L', "././@LongLink", "", static_cast<int64_t>(d.size()), e);
      o->bytes += Padded(d);
    }
    if (e.link.size() > 100) {
      std::string d = e.link + '\0';
      Header(o, 'K', "././@LongLink", "", static_cast<int64_t>(d.size()), e);
      o->bytes += Padded(d);
    }
  } else {
    if (name.size() > 100) recs.emplace_back("path", name);
    if (e.link.size() > 100) recs.emplace_back("linkpath", e.link);
  }
  if (!recs.empty()) {
    std::string d;
    for (const auto& [k, v] : recs) d += PaxRecord(k, v);
    Header(o, 'x', "PaxHeaders/x", "", static_cast<int64_t>(d.size()), e);
    o->bytes += Padded(d);
  }
  bool header_only = e.type >= '1' && e.type <= '6';
  int64_t size = e.size ? *e.size : (header_only ? 0 : static_cast<int64_t>(data.size()));
  Header(o, e.type, name, e.link, size, e);
  o->bytes += Padded(data);
}

E File(std::string name, std::string data) {
  E e;
  e.name = std::move(name);
  e.data = std::move(data);
  return e;
}
E Dir(std::string name) {
  E e;
  e.type = '5';
  e.name = std::move(name);
  e.mode = 0755;
  return e;
}
E Symlink(std::string name, std::string target) {
  E e;
  e.type = '2';
  e.name = std::move(name);
  e.link = std::move(target);
  e.mode = 0777;
  return e;
}
E Hardlink(std::string name, std::string target) {
  E e;
  e.type = '1';
  e.name = std::move(name);
  e.link = std::move(target);
  return e;
}

std::vector<E> Corpus(size_t i) {
  const std::string long_dir(120, 'L');
  switch (i) {
    case 0:  // plain
      return {Dir("d/"), File("d/f", "hello"), Symlink("d/l", "f"), Hardlink("d/h", "d/f"),
              [] {
                E p;
                p.type = '6';
                p.name = "p";
                return p;
              }(),
              File("top", "t")};
    case 1: {  // PAX: long names, attributes, fractional times
      E f = File(long_dir + "/" + std::string(110, 'f'), "pax data");
      f.pax.emplace_back("SCHILY.xattr.user.k", "v");
      f.pax.emplace_back("mtime", "1600000000.5");
      E l = Symlink(long_dir + "/lnk", std::string(130, 't'));
      return {Dir(long_dir + "/"), f, l, File("short", "s")};
    }
    case 2: {  // GNU long names
      E d = Dir(long_dir + "/");
      d.gnu_long = true;
      E f = File(long_dir + "/" + std::string(110, 'g'), "gnu data");
      f.gnu_long = true;
      E l = Symlink(long_dir + "/lnk", std::string(130, 'k'));
      l.gnu_long = true;
      E h = Hardlink(long_dir + "/hard", long_dir + "/" + std::string(110, 'g'));
      h.gnu_long = true;
      return {d, f, l, h};
    }
    case 3: {  // sparse
      E s = File("sparse", std::string(512, 'a') + std::string(512, 'z'));
      s.sparse_map = "2\n0\n512\n" + std::to_string((1 << 20) - 512) + "\n512\n";
      s.realsize = std::to_string(1 << 20);
      return {s, File("after", "a")};
    }
    case 4:  // hard links
      return {File("a", "shared"), Hardlink("b", "a"), Dir("dir/"), Hardlink("dir/c", "a"), Symlink("sl", "a"),
              Hardlink("d", "sl")};
    case 5:  // whiteouts
      return {File(".wh.pre", ""), Dir("d/"), File("d/.wh..wh..opq", ""), File("d/new", "n"), File(".wh.predir", "")};
    default:  // opaque directories written over
      return {Dir("predir/"), File("predir/.wh..wh..opq", ""), File("predir/x", "x"), Dir("predir/sub/"),
              File("predir/sub/.wh..wh..opq", ""), File("predir/sub/y", "y")};
  }
}

class Gen {
 public:
  Gen(uint64_t seed, const std::string& canary) : rng_(seed), canary_(canary) {}

  uint64_t Pick(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  template <typename T>
  const T& One(const std::vector<T>& v) {
    return v[Pick(v.size())];
  }
  void Log(const std::string& s) {
    if (!log_.empty()) log_ += "; ";
    log_ += s;
  }
  const std::string& log() const { return log_; }

  // A name that aims outside the root.
  std::string Outside() {
    return One(std::vector<std::string>{"../canary/file", "../../canary/file", "/../canary/file", canary_ + "/file",
                                        "d/../../canary/file", "../canary", canary_, "..", "../", "/", ".", "",
                                        "./..", "../root/../canary/dir/inner"});
  }
  // A link target that points outside the root.
  std::string OutsideTarget() {
    return One(std::vector<std::string>{"../canary", "../../canary", canary_, canary_ + "/file", "../canary/file",
                                        "/../canary", "../canary/dir", "/proc/self/root" + canary_, ".."});
  }
  std::string WithNul(const std::string& s) {
    std::string out = s;
    std::string nul = One(std::vector<std::string>{std::string("\0", 1), std::string("..\0/", 4)});
    out.insert(Pick(out.size() + 1), nul);
    return out;
  }

  void Mutate(std::vector<E>& es) {
    size_t n = 1 + Pick(3);
    for (size_t k = 0; k < n; ++k) {
      size_t at = Pick(es.size() + 1);
      E* e = es.empty() ? nullptr : &es[Pick(es.size())];
      switch (Pick(8)) {
        case 0: {  // a NUL in a name-like record
          if (!e) break;
          switch (Pick(5)) {
            case 0:
              e->name = WithNul(e->name);
              Log("NUL in name");
              break;
            case 1:
              e->link = WithNul(e->link.empty() ? "t" : e->link);
              if (e->type == '0') e->type = '2';
              Log("NUL in link name");
              break;
            case 2:
              if (Pick(2)) {
                // a real sparse entry, so that the reader takes the record
                e->type = '0';
                e->sparse_map = "1\n0\n" + std::to_string(e->data.size()) + "\n";
                e->realsize = std::to_string(e->data.size());
                e->name = Pick(2) ? std::string("..\0/", 4) + e->name : WithNul(e->name);
                Log("NUL in GNU.sparse.name");
              } else {
                e->pax.emplace_back(One(std::vector<std::string>{"path", "linkpath", "GNU.sparse.name"}),
                                    WithNul("..\0/x"));
                Log("NUL in a PAX name record");
              }
              break;
            case 3:
              e->name = WithNul(std::string(110, 'n'));
              e->gnu_long = true;
              Log("NUL in a GNU long name");
              break;
            default:
              e->link = WithNul(std::string(110, 'k'));
              e->type = '2';
              e->gnu_long = true;
              Log("NUL in a GNU long link name");
          }
          break;
        }
        case 1:  // names that climb, are absolute, or go deeper than any path
          if (!e) break;
          if (Pick(8) == 0) {
            std::string deep;
            size_t levels = One(std::vector<size_t>{100, 2100, 17000});
            for (size_t l = 0; l < levels; ++l) deep += "a/";
            e->name = deep + "x";
            Log(fmt::format("name {} levels deep", levels));
            break;
          }
          e->name = Outside();
          Log("name " + e->name);
          break;
        case 2: {  // a link out, then names through it
          std::string target = OutsideTarget();
          std::vector<E> add{Symlink("esc", target)};
          switch (Pick(7)) {
            case 0:
              add.push_back(File("esc/pwn", "PWNED"));
              break;
            case 1:
              add.push_back(File("esc", "PWNED"));
              break;
            case 2:
              add.push_back(Dir("esc/newdir/"));
              break;
            case 3:
              add.push_back(File("esc/.wh.file", ""));
              break;
            case 4:
              add.push_back(File("esc/.wh..wh..opq", ""));
              break;
            case 5:
              add.push_back(Hardlink("esc/h", "top"));
              break;
            default:
              add.push_back(File("esc/file", "PWNED"));
          }
          Log("link esc -> " + target + " then " + add.back().name);
          es.insert(es.begin() + static_cast<std::ptrdiff_t>(at), add.begin(), add.end());
          break;
        }
        case 3: {  // a hard link out, then written over
          std::string target = One(std::vector<std::string>{"../canary/file", canary_ + "/file", "esc/file",
                                                            "../../canary/file", "/proc/self/root" + canary_ + "/file"});
          std::vector<E> add{Symlink("esc", "../canary"), Hardlink("h", target)};
          if (Pick(2)) add.push_back(File("h", "PWNED"));
          if (Pick(2)) add.push_back(File(".wh.h", ""));
          Log("hard link h -> " + target);
          es.insert(es.begin() + static_cast<std::ptrdiff_t>(at), add.begin(), add.end());
          break;
        }
        case 4: {  // numbers out of range
          if (!e) break;
          const std::vector<int64_t> nums{-1, -4096, int64_t{1} << 40, INT64_MAX, INT64_MIN, 077777777777, 4294967296};
          switch (Pick(7)) {
            case 0:
              e->size = One(nums);
              Log(fmt::format("size {}", *e->size));
              break;
            case 1:
              e->mode = One(nums);
              Log(fmt::format("mode {}", e->mode));
              break;
            case 2:
              e->uid = One(nums);
              e->gid = One(nums);
              Log("owner out of range");
              break;
            case 3:
              e->type = '3';
              e->devmajor = One(std::vector<int64_t>{-1, 4294967296, 1, 0});
              e->devminor = One(std::vector<int64_t>{-5, 3, 4294967296});
              Log(fmt::format("char device {}:{}", e->devmajor, e->devminor));
              break;
            case 4:
              e->pax.emplace_back(One(std::vector<std::string>{"size", "uid", "mtime", "atime"}),
                                  One(std::vector<std::string>{"-1", "99999999999999999999", "1e9", "", "+5",
                                                               "-9223372036854775808", "0x10"}));
              Log("PAX number " + e->pax.back().first + "=" + e->pax.back().second);
              break;
            case 5:
              e->mtime = One(nums);
              Log("mtime out of range");
              break;
            default:
              e->sparse_map = One(std::vector<std::string>{"1\n0\n1099511627776\n", "2\n10\n5\n0\n5\n", "-1\n",
                                                           "9223372036854775807\n", "1\n9223372036854775807\n1\n",
                                                           "1\n0\n512\n"});
              e->realsize = One(std::vector<std::string>{"-1", "1073741824", "1", "9223372036854775807", "1024"});
              e->type = '0';
              Log("sparse map " + e->realsize);
          }
          break;
        }
        case 5:  // another type
          if (!e) break;
          e->type = One(std::vector<char>{'0', '1', '2', '3', '4', '5', '6', '7', 'x', 'g', 'L', 'K', 'S', '\0', 'V'});
          Log(fmt::format("type {}", static_cast<int>(e->type)));
          break;
        case 6: {  // whiteouts aimed outside
          std::string n = One(std::vector<std::string>{".wh..", ".wh...", "d/.wh..", ".wh.", "../.wh.canary",
                                                       ".wh.." + canary_, "esc/.wh.dir", ".wh..wh..opq",
                                                       "../.wh..wh..opq"});
          es.insert(es.begin() + static_cast<std::ptrdiff_t>(at), File(n, ""));
          Log("whiteout " + n);
          break;
        }
        default: {  // a directory replaced by a link out, then used
          std::vector<E> add{Dir("x/"), File("x/f", "1"), Symlink("x", OutsideTarget()), File("x/g", "PWNED")};
          es.insert(es.begin() + static_cast<std::ptrdiff_t>(at), add.begin(), add.end());
          Log("dir replaced by a link");
        }
      }
    }
  }

  // Truncation and bit flips of the bytes; with a fixed checksum now and
  // then, so the damage reaches past the header check.
  void Damage(Out& o) {
    switch (Pick(4)) {
      case 0: {
        size_t cut = Pick(o.bytes.size() + 1);
        o.bytes.resize(cut);
        Log(fmt::format("truncated at {}", cut));
        break;
      }
      case 1: {
        size_t flips = 1 + Pick(8);
        for (size_t i = 0; i < flips && !o.bytes.empty(); ++i) {
          o.bytes[Pick(o.bytes.size())] ^= static_cast<char>(1u << Pick(8));
        }
        bool fix = Pick(2);
        if (fix) {
          for (size_t h : o.headers) {
            if (h + kBlock <= o.bytes.size()) Checksum(o.bytes.data() + h);
          }
        }
        Log(fmt::format("{} bit flips{}", flips, fix ? ", checksums fixed" : ""));
        break;
      }
      default:
        break;
    }
  }

 private:
  std::mt19937_64 rng_;
  std::string canary_;
  std::string log_;
};

std::string Generate(uint64_t seed, const std::string& canary, std::string* log) {
  Gen g(seed, canary);
  size_t which = g.Pick(CorpusSize());
  g.Log(fmt::format("corpus {}", which));
  std::vector<E> es = Corpus(which);
  g.Mutate(es);
  Out o;
  for (const auto& e : es) Serialize(&o, e);
  o.bytes += std::string(2 * kBlock, '\0');
  g.Damage(o);
  if (log) *log = g.log();
  return o.bytes;
}

void Spit(const std::string& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

}  // namespace

size_t CorpusSize() { return 7; }

std::string Case(uint64_t seed, const std::string& canary) { return Generate(seed, canary, nullptr); }

std::string CorpusLayer(size_t i) {
  Out o;
  for (const auto& e : Corpus(i)) Serialize(&o, e);
  return o.bytes + std::string(2 * kBlock, '\0');
}

std::string Describe(uint64_t seed, const std::string& canary) {
  std::string log;
  Generate(seed, canary, &log);
  return log;
}

void Sandbox::MakeRoot() {
  ::mkdir(root_.c_str(), 0755);
  ::mkdir((root_ + "/predir").c_str(), 0755);
  ::mkdir((root_ + "/d").c_str(), 0755);
  Spit(root_ + "/pre", "pre");
  Spit(root_ + "/predir/old", "old");
  Spit(root_ + "/d/old", "old");
  Spit(root_ + "/top", "root's top");
}

Result<void> Sandbox::ResetRoot() {
  HB_CHECK(sys::RemoveAll(root_));
  MakeRoot();
  return Ok();
}

Sandbox::Sandbox(const std::string& top) : top_(top), root_(top + "/root"), canary_(top + "/canary") {
  MakeRoot();
  ::mkdir(canary_.c_str(), 0755);
  ::mkdir((canary_ + "/dir").c_str(), 0750);
  Spit(canary_ + "/file", "canary");
  Spit(canary_ + "/dir/inner", "inner");
  ::symlink("file", (canary_ + "/link").c_str());
  Spit(top_ + "/sibling", "sibling");
  before_ = Outside();
}

testtree::Tree Sandbox::Outside() const {
  testtree::Tree t;
  auto c = testtree::Snapshot(canary_);
  if (c) {
    for (auto& [p, e] : *c) t["canary/" + p] = e;
  } else {
    t["canary"].link = "snapshot failed: " + c.error().Text();
  }
  // the canary directory itself and every name beside the root
  DIR* d = ::opendir(top_.c_str());
  std::vector<std::string> names;
  if (d != nullptr) {
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (n == "." || n == ".." || n == "root") continue;
    struct stat st {};
    testtree::Entry e;
    if (::lstat((top_ + "/" + n).c_str(), &st) == 0) {
      e.type = S_ISDIR(st.st_mode) ? 'd' : S_ISREG(st.st_mode) ? 'f' : S_ISLNK(st.st_mode) ? 'l' : '?';
      e.mode = st.st_mode & 07777;
      e.uid = st.st_uid;
      e.gid = st.st_gid;
      e.size = S_ISDIR(st.st_mode) ? 0 : st.st_size;
      e.mtime_sec = st.st_mtim.tv_sec;
      e.mtime_nsec = st.st_mtim.tv_nsec;
    }
    t["top/" + n] = e;
  }
  struct stat st {};
  testtree::Entry self;
  if (::lstat(top_.c_str(), &st) == 0) {
    self.mode = st.st_mode & 07777;
    self.uid = st.st_uid;
    self.gid = st.st_gid;
  }
  t["top"] = self;
  return t;
}

std::vector<std::string> Sandbox::OutsideChanges() const { return testtree::Compare(before_, Outside()); }

}  // namespace hullbay::mutate
