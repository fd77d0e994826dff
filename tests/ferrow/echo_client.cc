// ferrow_echo_client PATH [N]: N Echo calls over ferrow, one at a time (one
// by default); prints "ok" or the first error, exits 0 or 1. Used to call the
// server as another user, and by profilers to count a fixed number of calls
// (a run of N calls against one of 0 gives the cost of N).
#include <cstdio>
#include <cstdlib>

#include "ferrow/ferrow.h"
#include "tests/ferrow/echo.ferrow.pb.h"

namespace hullbay {

int RunEchoClient(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  long calls = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 1;
  auto conn = ferrow::DialUnix(argv[1]);
  if (!conn) {
    std::printf("dial: %s\n", conn.error().Text().c_str());
    return 1;
  }
  auto client = ferrow::Client::New(std::move(*conn));
  auto echo = hullbay::testing::echo::v1::NewFERROWEchoClient(client);
  hullbay::testing::echo::v1::EchoRequest req;
  req.set_text(argc == 3 ? "ping" : "hi");
  for (long i = 0; i < calls; ++i) {
    auto r = echo->Unary(Context(), req);
    if (!r) {
      client->Close();
      std::printf("%s\n", r.error().Text().c_str());
      return 1;
    }
  }
  client->Close();
  std::printf("ok\n");
  return 0;
}

}  // namespace hullbay

int main(int argc, char** argv) { return hullbay::RunEchoClient(argc, argv); }
