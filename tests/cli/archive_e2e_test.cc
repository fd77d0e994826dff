// Archives as podman users carry them: save and load in both of podman's
// formats, to and from podman itself (a store of the test's own), several
// images in one archive, a container's filesystem out with export, a
// filesystem tarball in with import, and the image forms of export and
// import that stay with a note.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/cli/cli_env.h"

namespace hullbay::clitest {
namespace {

const char kSaveNote[] =
    "note: exporting images: \"hullbayctl save\" saves images (\"hullbayctl export\" is for a container's "
    "filesystem)\n";

std::string loadNote(const std::string& file) {
  return "note: " + file + " is an image archive: importing its images (\"hullbayctl load\" loads image archives)\n";
}

daemonutil::Output tool(const std::vector<std::string>& argv, const std::string& input = "") {
  std::vector<std::string> bounded{"/usr/bin/timeout", "-k", "10", "120"};
  bounded.insert(bounded.end(), argv.begin(), argv.end());
  return daemonutil::RunProgram(bounded, input);
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// "sha256:" and 64 hex digits, a line.
bool isID(const std::string& s) {
  return s.size() == 7 + 64 + 1 && s.starts_with("sha256:") && s.back() == '\n' &&
         s.find_first_not_of("0123456789abcdef", 7) == 7 + 64;
}

bool hasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

class CliArchive : public CliTest {
 protected:
  // A root filesystem with busybox and the applets a test runs, as a tar
  // made by tar(1): plain, or compressed with `flag` ("-z").
  std::string BusyboxTarball(const testutil::TempDir& dir, const std::string& name, const std::string& flag = "") {
    const std::string root = dir.File(name + ".root");
    std::filesystem::create_directories(root + "/bin");
    std::filesystem::create_directories(root + "/etc");
    std::filesystem::copy_file("/bin/busybox", root + "/bin/busybox");
    for (const char* applet : {"sh", "echo", "cat", "ls"}) std::filesystem::create_symlink("busybox", root + "/bin/" + applet);
    std::ofstream(root + "/etc/motd") << "from a tarball\n";
    const std::string out = dir.File(name);
    std::vector<std::string> argv{"tar", "-C", root};
    if (!flag.empty()) argv.push_back(flag);
    argv.insert(argv.end(), {"-cf", out, "."});
    auto r = tool(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }

  std::vector<std::string> TarList(const std::string& tar_bytes) {
    auto r = tool({"tar", "-t"}, tar_bytes);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    std::string line;
    for (char ch : r.out) {
      if (ch != '\n') {
        line += ch;
        continue;
      }
      while (line.starts_with("./")) line = line.substr(2);
      names.push_back(line);
      line.clear();
    }
    return names;
  }

  // No lease of ns_ is left (a command's own lease is deleted when it ends).
  bool NoLeases() {
    auto l = Client()->LeasesService();
    if (!l) return false;
    auto all = (*l)->List(ctx_);
    return all && all->empty();
  }
};

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// What hullbayctl saves, podman loads with the image's full name, in
// either format (and the default one, podman's: docker-archive).
TEST_F(CliArchive, SaveThenPodmanLoadNamesTheImage) {
  PullImage();
  testutil::TempDir dir("cli-save");
  const std::vector<std::vector<std::string>> formats = {{}, {"--format", "docker-archive"}, {"--format", "oci-archive"}};
  for (const auto& format : formats) {
    Podman podman(dir);
    const std::string archive = dir.File("saved.tar");
    std::vector<std::string> args{"save", "-q", "-o", archive};
    args.insert(args.end(), format.begin(), format.end());
    args.push_back(Image());
    auto saved = Run(args);
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(saved.err, "");
    auto loaded = podman.Run({"load", "-i", archive});
    ASSERT_EQ(loaded.status, 0) << ::testing::PrintToString(format) << loaded.err;
    EXPECT_EQ(loaded.out, "Loaded image: " + Image() + "\n") << ::testing::PrintToString(format);
    EXPECT_EQ(podman.Names(), Image() + "\n");
    auto ran = podman.Run({"run", "--rm", "--network", "none", "--ulimit", "nofile=1024:1024", "--ulimit",
                           "nproc=1024:1024", Image(), "echo", "saved"});
    EXPECT_EQ(ran.out, "saved\n") << ran.err;
    // Which format: a docker tar carries no layout, an OCI one no
    // manifest.json.
    auto list = TarList(slurp(archive));
    bool oci = !format.empty() && format[1] == "oci-archive";
    EXPECT_EQ(contains(list, "index.json"), oci) << ::testing::PrintToString(list);
    EXPECT_EQ(contains(list, "manifest.json"), !oci) << ::testing::PrintToString(list);
    std::filesystem::remove(archive);
  }
  auto bad = Run({"save", "-o", dir.File("x.tar"), "--format", "oci-dir", Image()});
  EXPECT_EQ(bad.status, 125);
  EXPECT_EQ(bad.err, "Error: unsupported format \"oci-dir\": give docker-archive or oci-archive\n");
  EXPECT_FALSE(std::filesystem::exists(dir.File("x.tar")));
}

// What podman saves, in both formats, hullbayctl loads with its names,
// from a file and from standard input, and runs.
TEST_F(CliArchive, PodmanSaveThenLoadNamesIt) {
  testutil::TempDir dir("cli-load");
  Podman podman(dir);
  auto pulled = podman.Run({"pull", "-q", "--tls-verify=false", Image()});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  const std::string other = "example.test/team/app:2";
  ASSERT_EQ(podman.Run({"tag", Image(), other}).status, 0);
  for (const std::string format : {"docker-archive", "oci-archive"}) {
    const std::string archive = dir.File(format + ".tar");
    auto saved = podman.Run({"save", "-q", "--format", format, "-o", archive, other});
    ASSERT_EQ(saved.status, 0) << saved.err;
    for (bool from_stdin : {false, true}) {
      auto loaded = from_stdin ? Run({"load", "-q"}, slurp(archive)) : Run({"load", "-q", "-i", archive});
      ASSERT_EQ(loaded.status, 0) << format << " " << loaded.err;
      EXPECT_EQ(loaded.out, "Loaded image: " + other + "\n") << format;
      EXPECT_EQ(loaded.err, "") << format;
      auto ran = Run({"run", "--rm", other, "echo", "loaded"});
      EXPECT_EQ(ran.out, "loaded\n") << format << ran.err;
      ASSERT_EQ(Run({"rmi", other}).status, 0);
    }
  }
}

// Several images in one archive: podman loads them all from a docker
// archive, hullbayctl from either format.
TEST_F(CliArchive, SeveralImagesInOneSave) {
  PullImage();
  ASSERT_EQ(Run({"pull", "-q", ThreeLayerImage()}).status, 0);
  testutil::TempDir dir("cli-save-many");
  {
    Podman podman(dir);
    const std::string archive = dir.File("many.tar");
    auto saved = Run({"save", "-q", "-m", "-o", archive, Image(), ThreeLayerImage()});
    ASSERT_EQ(saved.status, 0) << saved.err;
    auto loaded = podman.Run({"load", "-i", archive});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_TRUE(hasLine(loaded.out, "Loaded image: " + Image())) << loaded.out;
    EXPECT_TRUE(hasLine(loaded.out, "Loaded image: " + ThreeLayerImage())) << loaded.out;
    EXPECT_TRUE(hasLine(podman.Names(), ThreeLayerImage())) << podman.Names();
  }
  for (const std::string format : {"docker-archive", "oci-archive"}) {
    auto saved = Run({"save", "-q", "--format", format, Image(), ThreeLayerImage()});
    ASSERT_EQ(saved.status, 0) << saved.err;
    ASSERT_EQ(Run({"rmi", Image(), ThreeLayerImage()}).status, 0);
    auto loaded = Run({"load", "-q"}, saved.out);
    ASSERT_EQ(loaded.status, 0) << format << loaded.err;
    EXPECT_TRUE(hasLine(loaded.out, "Loaded image: " + Image())) << format << loaded.out;
    EXPECT_TRUE(hasLine(loaded.out, "Loaded image: " + ThreeLayerImage())) << format << loaded.out;
    auto ran = Run({"run", "--rm", ThreeLayerImage(), "true"});
    EXPECT_EQ(ran.status, 0) << format << ran.err;
  }
}

// export CONTAINER: the container's whole filesystem as a tar, with what
// the container wrote, whether it has stopped or still runs, as podman's
// export of the same container holds it; the daemon's temporary mounts
// are gone after each.
TEST_F(CliArchive, ExportContainerListsItsFiles) {
  PullImage();
  const std::string script = "echo hi > /marker && mkdir -p /data/deep && echo x > /data/deep/f";
  auto made = Run({"run", "--name", "wrote", Image(), "sh", "-c", script});
  ASSERT_EQ(made.status, 0) << made.err;
  auto out = Run({"export", "wrote"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.err, "");
  auto names = TarList(out.out);
  const std::vector<std::string> wanted{"marker", "data/deep/f", "bin/busybox"};
  for (const auto& want : wanted) {
    EXPECT_TRUE(contains(names, want)) << want << " in " << ::testing::PrintToString(names);
  }
  auto tempMounts = [&] {
    std::ifstream f("/proc/" + std::to_string(Daemon().Pid()) + "/mountinfo");
    std::string line;
    int n = 0;
    while (std::getline(f, line)) n += line.find("/hullbay-mount") != std::string::npos;
    return n;
  };
  EXPECT_EQ(tempMounts(), 0);
  {
    testutil::TempDir pdir("cli-export-podman");
    Podman podman(pdir);
    ASSERT_EQ(podman.Run({"pull", "-q", "--tls-verify=false", Image()}).status, 0);
    auto theirs = podman.Run({"run", "--name", "wrote", "--network", "none", "--ulimit", "nofile=1024:1024",
                              "--ulimit", "nproc=1024:1024", Image(), "sh", "-c", script});
    ASSERT_EQ(theirs.status, 0) << theirs.err;
    auto exported = podman.Run({"export", "wrote"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    auto their_names = TarList(exported.out);
    for (const auto& want : wanted) EXPECT_TRUE(contains(their_names, want)) << "podman: " << want;
  }
  // To a file, and read back: the file's content is the container's.
  testutil::TempDir dir("cli-export-ctr");
  const std::string file = dir.File("wrote.tar");
  ASSERT_EQ(Run({"export", "-o", file, "wrote"}).status, 0);
  auto marker = tool({"tar", "-xOf", file, "./marker"});
  if (marker.status != 0) marker = tool({"tar", "-xOf", file, "marker"});
  EXPECT_EQ(marker.out, "hi\n") << marker.err;

  auto started = Run({"run", "-d", "--name", "live", Image(), "sh", "-c", "echo y > /running; sleep 100"});
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_TRUE(Eventually([&] {
    auto e = Run({"export", "live"});
    return e.status == 0 && contains(TarList(e.out), "running");
  })) << "export of a running container";

  // Neither a container nor an image: the container is missing, unless
  // the name can only be an image's.
  auto missing = Run({"export", "nothing-here"});
  EXPECT_EQ(missing.status, 125);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Error: no container with name or ID \"nothing-here\" found: no such container\n");
  auto image = Run({"export", "nothing:1"});
  EXPECT_EQ(image.status, 125);
  EXPECT_EQ(image.err, "Error: image \"nothing:1\" not found\n");
  EXPECT_TRUE(NoLeases()) << "an export left its lease";
  EXPECT_EQ(tempMounts(), 0);
}

// import TARBALL NAME: a filesystem made with tar, plain or compressed,
// from a file or standard input, becomes an image that runs, named as
// podman names imports.
TEST_F(CliArchive, ImportTarballRuns) {
  testutil::TempDir dir("cli-import-fs");
  struct Case {
    std::string flag, name, expect;
    bool from_stdin;
  };
  const std::vector<Case> cases = {
      {"", "bbfs", "localhost/bbfs:latest", false},
      {"-z", "team/bbfs:3", "localhost/team/bbfs:3", false},
      {"--zstd", "example.test/bbfs", "example.test/bbfs:latest", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string tarball = BusyboxTarball(dir, "fs" + std::to_string(n++) + ".tar", c.flag);
    auto im = c.from_stdin ? Run({"import", "-", c.name}, slurp(tarball)) : Run({"import", tarball, c.name});
    ASSERT_EQ(im.status, 0) << c.name << im.err;
    EXPECT_TRUE(isID(im.out)) << im.out;
    EXPECT_TRUE(hasLine(Run({"images", "--format", "{{.Repository}}:{{.Tag}}"}).out, c.expect)) << c.expect;
    auto ran = Run({"run", "--rm", c.expect, "/bin/echo", "hi"});
    EXPECT_EQ(ran.status, 0) << c.name << ran.err;
    EXPECT_EQ(ran.out, "hi\n");
    auto motd = Run({"run", "--rm", c.expect, "/bin/cat", "/etc/motd"});
    EXPECT_EQ(motd.out, "from a tarball\n") << motd.err;
  }

  // podman names the same imports alike.
  {
    Podman podman(dir);
    const std::string tarball = BusyboxTarball(dir, "podman.tar");
    for (const auto& c : cases) {
      auto theirs = podman.Run({"import", "-q", tarball, c.name});
      ASSERT_EQ(theirs.status, 0) << theirs.err;
      EXPECT_TRUE(isID(theirs.out)) << theirs.out;
      EXPECT_TRUE(hasLine(podman.Names(), c.expect)) << podman.Names();
    }
  }

  // --change and --message.
  const std::string tarball = BusyboxTarball(dir, "changed.tar");
  auto ch = Run({"import", "--change", "CMD=/bin/echo from-cmd", "-c", "ENV GREETING=hello", "--message", "made by hand",
                 tarball, "changed"});
  ASSERT_EQ(ch.status, 0) << ch.err;
  auto cmd = Run({"run", "--rm", "localhost/changed:latest"});
  EXPECT_EQ(cmd.out, "from-cmd\n") << cmd.err;
  auto env = Run({"run", "--rm", "localhost/changed:latest", "/bin/sh", "-c", "echo $GREETING"});
  EXPECT_EQ(env.out, "hello\n") << env.err;
  auto bad = Run({"import", "--change", "FROM busybox", tarball, "never"});
  EXPECT_EQ(bad.status, 125);
  EXPECT_NE(bad.err.find("supported instructions are"), std::string::npos) << bad.err;

  // Without a name: the ID alone, which names the image.
  auto anon = Run({"import", tarball});
  ASSERT_EQ(anon.status, 0) << anon.err;
  ASSERT_TRUE(isID(anon.out)) << anon.out;
  auto ran = Run({"run", "--rm", anon.out.substr(0, anon.out.size() - 1), "/bin/echo", "anonymous"});
  EXPECT_EQ(ran.out, "anonymous\n") << ran.err;
  EXPECT_TRUE(NoLeases()) << "an import left its lease";
}

// The image forms of export and import keep working with a note pointing
// to save and load (none with -q).
TEST_F(CliArchive, OldFormsSayWhereToGo) {
  PullImage();
  testutil::TempDir dir("cli-old-forms");
  const std::string archive = dir.File("old.tar");
  auto ex = Run({"export", "-o", archive, Image()});
  ASSERT_EQ(ex.status, 0) << ex.err;
  EXPECT_TRUE(ex.err.starts_with(kSaveNote)) << ex.err;
  ASSERT_EQ(Run({"rmi", Image()}).status, 0);
  auto im = Run({"import", archive});
  ASSERT_EQ(im.status, 0) << im.err;
  EXPECT_EQ(im.out, Image() + "\n");
  EXPECT_TRUE(im.err.starts_with(loadNote(archive))) << im.err;
  ASSERT_EQ(Run({"rmi", Image()}).status, 0);
  auto piped = Run({"import", "-q", "-"}, slurp(archive));
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, Image() + "\n");
  EXPECT_EQ(piped.err, "");
  auto ran = Run({"run", "--rm", Image(), "echo", "old form"});
  EXPECT_EQ(ran.out, "old form\n") << ran.err;
}

// An image archive given to import as a filesystem (with a NAME or a
// change) is refused, whatever its form: ours, podman's, its files under
// "./", compressed. No image of that name appears.
TEST_F(CliArchive, ImageArchiveIsNeverAFilesystem) {
  PullImage();
  testutil::TempDir dir("cli-not-fs");
  std::vector<std::string> archives;
  for (const std::string format : {"docker-archive", "oci-archive"}) {
    archives.push_back(dir.File(format + ".tar"));
    ASSERT_EQ(Run({"save", "-q", "--format", format, "-o", archives.back(), Image()}).status, 0);
  }
  // The OCI one again, its files under "./" and gzip-compressed.
  const std::string tree = dir.File("tree");
  std::filesystem::create_directories(tree);
  ASSERT_EQ(tool({"tar", "-C", tree, "-xf", archives.back()}).status, 0);
  archives.push_back(dir.File("dotted.tar.gz"));
  ASSERT_EQ(tool({"tar", "-C", tree, "-czf", archives.back(), "."}).status, 0);
  for (const auto& a : archives) {
    for (const std::vector<std::string>& extra :
         std::vector<std::vector<std::string>>{{"fsname"}, {"--change", "CMD=/bin/true"}}) {
      std::vector<std::string> args{"import", a};
      args.insert(args.end(), extra.begin(), extra.end());
      auto r = Run(args);
      EXPECT_EQ(r.status, 125) << a;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Error: " + a +
                           " is an image archive, not a filesystem tarball: load it with \"hullbayctl load -i "
                           "FILE\"\n");
    }
  }
  auto piped = Run({"import", "-", "fsname"}, slurp(archives[0]));
  EXPECT_EQ(piped.status, 125);
  EXPECT_NE(piped.err.find("standard input is an image archive"), std::string::npos) << piped.err;
  EXPECT_FALSE(hasLine(Run({"images", "--format", "{{.Repository}}:{{.Tag}}"}).out, "localhost/fsname:latest"));
}

}  // namespace
}  // namespace hullbay::clitest
