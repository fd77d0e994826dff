#include "cgroups/cgroup2/systemd/systemd.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "pkg/process/process.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::cgroups::cgroup2 {
namespace {

// A child that is killed and reaped when the object goes.
class Child {
 public:
  static std::unique_ptr<Child> Start(std::vector<std::string> args) {
    process::Cmd cmd;
    cmd.args = std::move(args);
    cmd.env = {"PATH=/usr/bin:/bin"};
    cmd.stdout_ = process::Stdio::Pipe();
    auto p = process::Process::Start(cmd);
    if (!p) {
      ADD_FAILURE() << p.error().Text();
      return nullptr;
    }
    // Built only after the process has started, because the destructor uses p_ without testing it
    // for null.
    auto c = std::make_unique<Child>();
    c->out_ = (*p)->TakeStdout();
    c->p_ = std::move(*p);
    return c;
  }
  ~Child() {
    (void)p_->Signal(SIGKILL);
    (void)p_->WaitStatus(Context());
    if (out_ >= 0) ::close(out_);
  }
  // The first line of its output (waits at most 20 s).
  std::string FirstLine() {
    std::string line;
    char c;
    // Reading one byte at a time leaves output after the newline in the pipe. On a timeout, an
    // error or the end of output, the caller gets what has arrived so far.
    while (line.find('\n') == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0 || ::read(out_, &c, 1) != 1) return line;
      line.push_back(c);
    }
    line.pop_back();
    return line;
  }

 private:
  std::unique_ptr<process::Process> p_;
  int out_ = -1;
};

class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.File("bus.conf"))
        << "<busconfig><type>session</type><listen>unix:path=" << dir_.File("bus") << "</listen>"
        << "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
        << "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    bus_ = Child::Start({"/usr/bin/dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + dir_.File("bus.conf")});
    ASSERT_NE(bus_, nullptr);
    // Waiting for the printed address also makes sure the daemon is up before a client connects.
    address_ = bus_->FirstLine();
    ASSERT_FALSE(address_.empty());
  }

  void StartFake(const std::string& result) {
    fake_ = Child::Start({"/usr/bin/python3", HB_FAKE_SYSTEMD, address_, dir_.File("calls"), result});
    ASSERT_NE(fake_, nullptr);
    ASSERT_EQ(fake_->FirstLine(), "ready");
  }

  std::string Calls() {
    std::ifstream f(dir_.File("calls"));
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

  testutil::TempDir dir_;
  std::unique_ptr<Child> bus_;
  std::unique_ptr<Child> fake_;
  std::string address_;
  Manager manager_{"/sys/fs/cgroup", "/sys/fs/cgroup/system.slice/ctr-1.scope"};
};

TEST_F(SystemdTest, StopsTheUnitOfTheGroupAndWaitsForItsJob) {
  StartFake("done");
  HB_ASSERT_OK(DeleteSystemd(Context(), manager_, {.bus_address = address_}));
  EXPECT_EQ(Calls(), "ctr-1.scope replace\n");
}

TEST_F(SystemdTest, AJobThatDidNotFinishIsAFailure) {
  StartFake("failed");
  Result<void> r = DeleteSystemd(Context(), manager_, {.bus_address = address_});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), R"(failed to stop unit ctr-1.scope: job result "failed")");
}

// StartFake is not called here, so the bus runs but nothing owns the service manager's name, and
// the error must mention that name.
TEST_F(SystemdTest, NoServiceManagerOnTheBus) {
  Result<void> r = DeleteSystemd(Context(), manager_, {.bus_address = address_});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("org.freedesktop.systemd1"), std::string::npos) << r.error().Text();
}

}  // namespace
}  // namespace hullbay::cgroups::cgroup2
