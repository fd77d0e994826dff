/*
 * Turns a list of mount records into an activation plan and supplies the transformers such a plan
 * refers to. PlanActivation peels slash-separated prefixes off a record's type, looks them up in a
 * table like the one NewTransformers builds, and notes the remaining type and its handler; it runs
 * no transformer and mounts nothing. A transformer, once run, takes a record and the mounts
 * already active and returns a rewritten copy. The formatter fills in template actions through
 * FormatString and CallFunction, while mkfs and mkdir consume their own options, resolve paths
 * with FindRoot and create what is missing below a configured root. Those two borrow one root map,
 * which must outlive them.
 */
#include "core/mount/manager/plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/process/process.h"

namespace hullbay::mount::manager {
namespace {

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The whole text has to be a number: an empty string, a bare sign or trailing characters fail. A
// value too large for int64_t fails as well, with the same "invalid syntax" text.
Result<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  bool neg = false;
  std::string_view t = s;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) {
    return Fail(faultset::Errorf("strconv.Atoi: parsing {}: invalid syntax", gofmt::Quote(s)));
  }
  return neg ? -v : v;
}

// ---- the formatter ----------------------------------------------------

class MountFormatter final : public Transformer {
 public:
  // Source, Target and the options are formatted, the type is not. A field without "{{" skips the
  // template code and is kept byte for byte, so a lone "}}" in it is no error.
  Result<mount::Mount> Transform(const Context&, const mount::Mount& m,
                                 const std::vector<ActiveMount>& active) override {
    mount::Mount out = m;
    if (out.Source.find("{{") != std::string::npos) out.Source = HB_TRY(FormatString(out.Source, active));
    if (out.Target.find("{{") != std::string::npos) out.Target = HB_TRY(FormatString(out.Target, active));
    for (auto& o : out.Options) {
      if (o.find("{{") != std::string::npos) o = HB_TRY(FormatString(o, active));
    }
    return out;
  }
};

// Evaluates the text between "{{" and "}}": the first word is the function, the others are integer
// arguments. Arguments are parsed before the function name is looked at, so an unknown function
// with a non-numeric argument reports the argument.
Result<std::string> CallFunction(std::string_view action, const std::vector<ActiveMount>& active) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < action.size()) {
    while (i < action.size() && (action[i] == ' ' || action[i] == '\t' || action[i] == '\n')) ++i;
    size_t j = i;
    while (j < action.size() && action[j] != ' ' && action[j] != '\t' && action[j] != '\n') ++j;
    if (j > i) words.push_back(action.substr(i, j - i));
    i = j;
  }
  if (words.empty()) return Fail(faultset::Errorf("template: missing value for command"));
  // Signed on purpose of the checks below: an argument of -1 compares as less than zero instead of
  // wrapping to a huge index.
  const int64_t n = static_cast<int64_t>(active.size());
  std::string_view fn = words[0];
  std::vector<int64_t> args;
  for (size_t k = 1; k < words.size(); ++k) {
    auto v = ParseInt(words[k]);
    if (!v) return Fail(faultset::Errorf("template: {}: bad argument {}", fn, gofmt::Quote(words[k])));
    args.push_back(*v);
  }
  auto want = [&](size_t count) -> Result<void> {
    if (args.size() != count) {
      return Fail(faultset::Errorf("template: wrong number of args for {}: want {} got {}", fn, count, args.size()));
    }
    return Ok();
  };
  if (fn == "source" || fn == "target" || fn == "mount") {
    HB_CHECK(want(1));
    int64_t idx = args[0];
    if (idx < 0 || idx >= n) return Fail(faultset::Errorf("index out of bounds: {}, has {} active mounts", idx, n));
    const ActiveMount& a = active[static_cast<size_t>(idx)];
    if (fn == "source") return a.Mount.Source;
    if (fn == "target") return a.Mount.Target;
    return a.MountPoint;
  }
  if (fn == "overlay") {
    HB_CHECK(want(2));
    int64_t a = args[0], b = args[1];
    // Both ends are inclusive and may run either way. Only the outer end on each side needs
    // checking, since the order of a and b bounds the other one.
    bool ok = a <= b ? (a >= 0 && b < n) : (a < n && b >= 0);
    if (!ok) return Fail(faultset::Errorf("invalid range: {}-{}, has {} active mounts", a, b, n));
    std::string out;
    int64_t step = a <= b ? 1 : -1;
    // The loop stops after appending b, not before, so a == b yields one path without a colon.
    // With three active mounts, "overlay 2 0" joins the mount points of 2, 1 and 0 in that order.
    for (int64_t k = a;; k += step) {
      if (k != a) out += ':';
      out += active[static_cast<size_t>(k)].MountPoint;
      if (k == b) break;
    }
    return out;
  }
  return Fail(faultset::Errorf("template: function {} not defined", gofmt::Quote(fn)));
}

// ---- mkfs -------------------------------------------------------------

bool IsHex(std::string_view s) {
  // An empty view passes, so the caller has to fix the length first, as IsCanonicalUUID does.
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// 8-4-4-4-12 hexadecimal digits.
bool IsCanonicalUUID(std::string_view s) {
  // This check comes first because the indexing and the substr calls below rely on there being 36
  // characters.
  if (s.size() != 36) return false;
  for (size_t i : {8u, 13u, 18u, 23u}) {
    if (s[i] != '-') return false;
  }
  return IsHex(s.substr(0, 8)) && IsHex(s.substr(9, 4)) && IsHex(s.substr(14, 4)) && IsHex(s.substr(19, 4)) &&
         IsHex(s.substr(24, 12));
}

// Runs the program and waits for its result. Of this process's environment only PATH is handed
// over, and only if it is set. Standard error is merged into the captured output, so a failure
// message holds both streams in one text.
Result<void> CreateWritableImage(const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
  process::Cmd cmd;
  cmd.args.push_back(program);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  if (const char* path = std::getenv("PATH")) cmd.env.push_back(std::string("PATH=") + path);
  cmd.stdout_ = process::Stdio::Capture();
  cmd.stderr_ = process::Stdio::SameAsStdout();
  auto out = process::Run(ctx, cmd);
  if (!out) {
    std::string collected;
    // Only an ExitError carries output. For other failures, collected stays empty and the wrapped
    // error alone tells the cause.
    if (const auto* ee = faultset::As<process::ExitError>(out.error())) collected = ee->stdout_data;
    return Fail(faultset::Wrapf(out.error(), "{} failed: {}", pathutil::Base(program), collected));
  }
  return Ok();
}

class Mkfs final : public Transformer {
 public:
  explicit Mkfs(const RootMap* roots) : roots_(roots) {}

  // Creates and formats an image file at the record's source if nothing is there yet. Options with
  // the mkfs prefix are consumed here; the rest are passed on in their order. Options are parsed
  // before the disk is looked at, so a bad size or UUID fails even when the image already exists.
  Result<mount::Mount> Transform(const Context& ctx, const mount::Mount& m,
                                 const std::vector<ActiveMount>&) override {
    std::string rel;
    const Root* root = roots_ ? FindRoot(*roots_, m.Source, &rel) : nullptr;
    if (root == nullptr) {
      Error err = faultset::Wrapf(faultset::ErrNotImplemented(), "no root {} configured for mkfs",
                                  gofmt::Quote(m.Source));
      log::G(ctx).WithError(err).Debug("skipping mkfs");
      return Fail(err);
    }
    log::G(ctx).Debugf("transforming mkfs mount: {}", FormatRecordFields(m));
    std::string fs = "ext4";
    int64_t size = 0;
    std::string uuid;
    mount::Mount out = m;
    out.Options.clear();
    constexpr std::string_view kPrefix = "X-hullbay.mkfs.";
    for (const auto& o : m.Options) {
      if (!o.starts_with(kPrefix)) {
        out.Options.push_back(o);
        continue;
      }
      std::string_view rest = std::string_view(o).substr(kPrefix.size());
      // An option without "=" gets the value "true". "X-hullbay.mkfs.size=64m" splits into key
      // "size" and value "64m", which ParseSize turns into 67108864. If a key is repeated, the
      // last one wins.
      std::string_view key = rest, value = "true";
      if (auto eq = rest.find('='); eq != std::string_view::npos) {
        key = rest.substr(0, eq);
        value = rest.substr(eq + 1);
      }
      if (key == "fs") {
        fs = std::string(value);
      } else if (key == "size") {
        auto s = ParseSize(value);
        if (!s) return Fail(faultset::Wrapf(s.error(), "bad option {}", key));
        size = *s;
      } else if (key == "uuid") {
        // The value becomes part of mkfs.xfs's "-m" sub-option list; only a
        // UUID may reach it, no further sub-options.
        if (!IsCanonicalUUID(value)) {
          return Fail(faultset::Wrapf(
              faultset::Wrapf(faultset::ErrInvalidArgument(), "{} is not a canonical UUID", gofmt::Quote(value)),
              "bad option {}", key));
        }
        uuid = std::string(value);
      } else {
        return Fail(faultset::Wrapf(faultset::ErrInvalidArgument(), "unknown mount option {}", key));
      }
    }
    // Zero doubles as "not given", so an explicit size of 0 ends here too, as does "0.5", which
    // ParseSize cuts down to 0.
    if (size == 0) return Fail(faultset::Wrap(faultset::ErrInvalidArgument(), "mkfs requires mkfs.size option"));
    if (size < 0) {
      return Fail(faultset::Wrap(faultset::Wrapf(faultset::ErrInvalidArgument(), "negative size {}", size),
                                 "bad option size"));
    }
    auto st = root->Stat(rel);
    // Whatever already exists at the source is neither truncated nor formatted, so activating the
    // same record again keeps the data. Only ENOENT leads on to creation.
    if (st) return out;
    if (!faultset::IsErrno(st.error(), ENOENT)) {
      return Fail(faultset::Wrapf(st.error(), "failed to stat {}", gofmt::Quote(m.Source)));
    }
    // The program is chosen before the file is created, so an unsupported filesystem name leaves
    // no empty image behind. The name is checked only on this path, not when the image already
    // exists.
    std::string program;
    std::vector<std::string> args{"-q"};
    if (fs == "xfs") {
      program = "mkfs.xfs";
      if (!uuid.empty()) {
        args.push_back("-m");
        args.push_back("uuid=" + uuid);
      }
    } else if (fs == "ext2" || fs == "ext3" || fs == "ext4") {
      program = "mkfs." + fs;
      if (!uuid.empty()) {
        args.push_back("-U");
        args.push_back(uuid);
      }
    } else {
      return Fail(faultset::Wrapf(faultset::ErrInvalidArgument(), "unsupported filesystem {}", gofmt::Quote(fs)));
    }
    {
      // The inner scope ends the life of f before the mkfs program opens the same file by its
      // path.
      auto f = root->OpenAt(rel, O_RDWR | O_CREAT | O_TRUNC, 0640);
      if (!f) return Fail(faultset::Wrapf(f.error(), "failed to create file {}", gofmt::Quote(m.Source)));
      args.push_back(m.Source);
      // Sets the length without writing data. No size is passed on the command line, so mkfs takes
      // the size of the filesystem from the length of the file.
      if (::ftruncate(f->Get(), size) < 0) {
        return Fail(faultset::Wrapf(Error::Errno(errno), "failed to truncate file {}", gofmt::Quote(m.Source)));
      }
    }
    auto r = CreateWritableImage(ctx, program, args);
    if (!r) return Fail(faultset::Wrapf(r.error(), "failed format {}", gofmt::Quote(m.Source)));
    return out;
  }

 private:
  const RootMap* roots_;
};

// ---- mkdir ------------------------------------------------------------

class Mkdir final : public Transformer {
 public:
  explicit Mkdir(const RootMap* roots) : roots_(roots) {}

  // Options with the mkdir prefix are carried out in list order and dropped from the result, so a
  // later one may rely on a directory made by an earlier one. The first failure ends the
  // transform.
  Result<mount::Mount> Transform(const Context&, const mount::Mount& m, const std::vector<ActiveMount>&) override {
    mount::Mount out = m;
    out.Options.clear();
    constexpr std::string_view kPrefix = "X-hullbay.mkdir.";
    for (const auto& o : m.Options) {
      if (!o.starts_with(kPrefix)) {
        out.Options.push_back(o);
        continue;
      }
      HB_CHECK(MakeDir(o, std::string_view(o).substr(kPrefix.size())));
    }
    return out;
  }

 private:
  // Accepts "path=PATH", "path=PATH:MODE" or "path=PATH:MODE:UID:GID". Without a mode it is 0700;
  // without ids they are those of this process. "path=/run/x:0755:0:0" gives the parts "/run/x",
  // "0755", "0" and "0".
  Result<void> MakeDir(const std::string& option, std::string_view rest) {
    auto invalid = [&] {
      return Fail(faultset::Wrapf(faultset::ErrInvalidArgument(), "invalid mkdir option {}", gofmt::Quote(option)));
    };
    if (!rest.starts_with("path=")) return invalid();
    std::string_view value = rest.substr(5);
    std::vector<std::string_view> parts;
    // At most three colons are split off, so there are at most four parts. Further colons stay in
    // the last part, where the gid then fails to parse.
    for (int k = 0; k < 3; ++k) {
      auto c = value.find(':');
      if (c == std::string_view::npos) break;
      parts.push_back(value.substr(0, c));
      value = value.substr(c + 1);
    }
    parts.push_back(value);
    // Three parts would mean a uid without a gid; the two are given together or not at all.
    if (parts.size() == 3) return invalid();
    const uid_t own_uid = ::getuid();
    const gid_t own_gid = ::getgid();
    int64_t uid = own_uid, gid = own_gid;
    uint32_t mode = 0700;
    if (parts.size() == 4) {
      auto g = ParseInt(parts[3]);
      if (!g) {
        return Fail(faultset::Wrapf(faultset::ErrInvalidArgument(), "invalid gid {}", gofmt::Quote(parts[3])));
      }
      auto u = ParseInt(parts[2]);
      if (!u) {
        return Fail(faultset::Wrapf(faultset::ErrInvalidArgument(), "invalid uid {}", gofmt::Quote(parts[2])));
      }
      gid = *g;
      uid = *u;
    }
    if (parts.size() >= 2) {
      std::string_view ms = parts[1];
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(ms.data(), ms.data() + ms.size(), v, 8);
      if (ms.empty() || ec != std::errc() || p != ms.data() + ms.size() || v > 0xffffffffull) {
        return Fail(faultset::Wrapf(
            faultset::Errorf("strconv.ParseUint: parsing {}: invalid syntax", gofmt::Quote(ms)), "invalid mode {}",
            ms));
      }
      // The mode was read as octal, and only the nine permission bits may be set: "1777" has the
      // sticky bit 01000 and is refused.
      if (v & ~0777ull) return Fail(faultset::Errorf("invalid mode {:o}", v));
      mode = static_cast<uint32_t>(v);
    }
    std::string path(parts[0]);
    std::string rel;
    const Root* root = roots_ ? FindRoot(*roots_, path, &rel) : nullptr;
    if (root == nullptr) {
      return Fail(faultset::Wrapf(faultset::ErrNotImplemented(), "no root {} configured for mkdir", gofmt::Quote(path)));
    }
    auto st = root->Stat(rel);
    if (!st) {
      if (!faultset::IsErrno(st.error(), ENOENT)) {
        return Fail(faultset::Wrapf(st.error(), "failed to stat {}", gofmt::Quote(path)));
      }
      auto mk = root->Mkdir(rel, mode);
      if (!mk) return Fail(faultset::Wrapf(mk.error(), "failed to create directory {}", gofmt::Quote(path)));
      if (uid != own_uid || gid != own_gid) {
        return Fail(faultset::Wrap(faultset::ErrNotImplemented(), "chown not supported yet for mkdir handler"));
      }
      return Ok();
    }
    // An existing entry is never altered: its permission bits must equal the wanted mode, or the
    // option fails. With no mode given, that means exactly 0700.
    if ((st->st_mode & 0777) != mode) {
      return Fail(faultset::Wrap(faultset::ErrNotImplemented(), "chmod not supported yet for mkdir handler"));
    }
    return Ok();
  }

  const RootMap* roots_;
};

}  // namespace

// Works on a copy with the type replaced by mount_type_, so the caller's record stays as it was.
// The formatter, mkfs and mkdir carry the type through unchanged, so it also shows up in their
// results.
Result<mount::Mount> TypeTransformer::Transform(const Context& ctx, const mount::Mount& m,
                                                const std::vector<ActiveMount>& active) {
  mount::Mount in = m;
  in.Type = mount_type_;
  return t_->Transform(ctx, in, active);
}

Plan PlanActivation(const Context& ctx, const std::vector<mount::Mount>& mounts, const ActivateOptions& options,
                    const TransformerTable& transformers, const std::map<std::string, std::shared_ptr<Handler>>* handlers) {
  Plan plan;
  const size_t n = mounts.size();
  // The per-mount vectors run parallel to mounts: index i means the same record in each of them.
  plan.transformers.resize(n);
  plan.counts.assign(n, 0);
  plan.handlers.resize(n);
  plan.types.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const mount::Mount& m = mounts[i];
    std::string t = m.Type;
    // Each round takes one prefix off the front. "format/mkdir/bind" gives "format" with the rest
    // "mkdir/bind", then "mkdir" with the rest "bind", and ends with the type "bind".
    while (true) {
      size_t slash = t.find('/');
      if (slash == std::string::npos) break;
      std::string p = t.substr(0, slash);
      std::string r = t.substr(slash + 1);
      auto it = transformers.find(p);
      // An unknown prefix ends the peeling but not the planning. The type keeps its slash, and the
      // handler is looked up under that whole remainder.
      if (it == transformers.end()) {
        log::G(ctx).Warnf("unknown transform {} for mount {}", gofmt::Quote(p), FormatRecord(m));
        break;
      }
      // A transform is allowed either by its own prefix or by the record's full original type, not
      // by the partly peeled one.
      bool disallowed = !Contains(options.AllowTransforms, p) && !Contains(options.AllowMountTypes, m.Type);
      if (disallowed) plan.D = static_cast<int>(i);
      plan.transformers[i].emplace_back(it->second, r);
      // Counts up to and including the last disallowed transformer, taking in allowed ones before
      // it. For "format/mkdir/bind" with only "format" allowed the count is 2; with only "mkdir"
      // allowed it is 1.
      if (disallowed) plan.counts[i] = plan.transformers[i].size();
      t = r;
    }
    plan.types[i] = t;
    std::shared_ptr<Handler> h;
    if (handlers != nullptr) {
      if (auto it = handlers->find(t); it != handlers->end()) h = it->second;
    }
    // With Temporary set this branch runs even when no handler was found, so a null handler in the
    // plan is a regular outcome.
    if (h || options.Temporary) {
      plan.handlers[i] = h;
      if (!Contains(options.AllowMountTypes, t) || options.Temporary) plan.D = static_cast<int>(i + 1);
    }
  }
  return plan;
}

// The keys are the type prefixes PlanActivation looks for. With null roots, mkfs fails every
// record and mkdir every well-formed option with ErrNotImplemented, while format works without
// roots.
TransformerTable NewTransformers(const RootMap* roots) {
  TransformerTable t;
  t.emplace("format", std::make_shared<MountFormatter>());
  t.emplace("mkfs", std::make_shared<Mkfs>(roots));
  t.emplace("mkdir", std::make_shared<Mkdir>(roots));
  return t;
}

// Copies plain text and replaces each action by its value. With mount points /m/0 and /m/1,
// "lowerdir={{overlay 1 0}}" becomes "lowerdir=/m/1:/m/0". An unclosed or empty action fails the
// whole string.
Result<std::string> FormatString(std::string_view text, const std::vector<ActiveMount>& active) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return Fail(faultset::Errorf("template: unclosed action"));
    std::string_view action = text.substr(open + 2, close - open - 2);
    // "{{-" and "-}}" trim the adjacent blanks, as the template language has it.
    if (action.starts_with("- ")) {
      while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
      // Only the dash is removed; the blank next to it is skipped when CallFunction splits the
      // words. "a {{- mount 0}}" with mount point /m gives "a/m".
      action.remove_prefix(1);
    }
    bool trim_after = false;
    if (action.ends_with(" -")) {
      trim_after = true;
      action.remove_suffix(1);
    }
    out += HB_TRY(CallFunction(action, active));
    // Scanning goes on behind the action, so a "{{" inside an inserted value is not evaluated
    // again.
    pos = close + 2;
    if (trim_after) {
      while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    }
  }
  return out;
}

// Reads a number with an optional unit, in either case and without a blank between them. Units are
// powers of 1024 whether written "g", "gb" or "gib": "1.5GiB" is 1.5 times 2^30, or 1610612736.
// Fractions of a byte are cut off, and a sign is refused because the number must start with a
// digit or a dot.
Result<int64_t> ParseSize(std::string_view text) {
  auto bad = [&] { return Fail(faultset::Errorf("invalid size: {}", gofmt::Quote(text))); };
  size_t i = 0;
  while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
  std::string_view num = text.substr(0, i);
  std::string suffix(text.substr(i));
  for (auto& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (num.empty() || num == "." || std::count(num.begin(), num.end(), '.') > 1) return bad();
  double v = std::strtod(std::string(num).c_str(), nullptr);
  static const std::map<std::string, double> kUnits = {
      {"", 1},     {"b", 1},
      {"k", 0x1p10}, {"kb", 0x1p10}, {"kib", 0x1p10}, {"m", 0x1p20}, {"mb", 0x1p20}, {"mib", 0x1p20},
      {"g", 0x1p30}, {"gb", 0x1p30}, {"gib", 0x1p30}, {"t", 0x1p40}, {"tb", 0x1p40}, {"tib", 0x1p40},
      {"p", 0x1p50}, {"pb", 0x1p50}, {"pib", 0x1p50}};
  auto it = kUnits.find(suffix);
  if (it == kUnits.end()) return bad();
  double bytes = v * it->second;
  // 2^63 is the first double past the int64_t range, and converting it would be undefined. "8192p"
  // is exactly 2^63 and fails, "8191p" passes; the negated form would also refuse a NaN.
  if (!(bytes < 0x1p63)) return bad();
  return static_cast<int64_t>(bytes);
}

// Finds the root with the longest prefix above path and stores the remainder in rel; the map keeps
// ownership of the result. With roots "/srv" and "/srv/img", "/srv/img/a" gives the second root
// and "a". Without a match the result is null and rel is left untouched.
const Root* FindRoot(const RootMap& roots, const std::string& path, std::string* rel) {
  // A path that is relative or changes under Clean, for instance through ".." or a doubled slash,
  // matches no root, so the comparison below can work on plain text.
  if (!pathutil::IsAbs(path) || pathutil::Clean(path) != path) return nullptr;
  const Root* best = nullptr;
  size_t best_len = 0;
  for (const auto& [p, root] : roots) {
    std::string_view prefix = p;
    if (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
    // The path must go at least one character beyond the root and its slash, so the root itself
    // does not match. Testing for the slash keeps "/srv/ab" from counting as below "/srv/a".
    bool under = prefix == "/" ? path.size() > 1
                               : (path.size() > prefix.size() + 1 && path.starts_with(prefix) &&
                                  path[prefix.size()] == '/');
    if (under && (best == nullptr || prefix.size() > best_len)) {
      best = root.get();
      best_len = prefix.size();
      *rel = prefix == "/" ? path.substr(1) : path.substr(prefix.size() + 1);
    }
  }
  return best;
}

}  // namespace hullbay::mount::manager
