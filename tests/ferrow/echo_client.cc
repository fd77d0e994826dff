// ferrow_echo_client PATH: one Echo call over ferrow; prints "ok" or the
// error, exits 0 or 1. Used to call the server as another user.
#include <cstdio>

#include "ferrow/ferrow.h"
#include "tests/ferrow/echo.ferrow.pb.h"

namespace hullbay {

int RunEchoClient(int argc, char** argv) {
  if (argc != 2) return 2;
  auto conn = ferrow::DialUnix(argv[1]);
  if (!conn) {
    std::printf("dial: %s\n", conn.error().Text().c_str());
    return 1;
  }
  auto client = ferrow::Client::New(std::move(*conn));
  auto echo = hullbay::testing::echo::v1::NewFERROWEchoClient(client);
  hullbay::testing::echo::v1::EchoRequest req;
  req.set_text("hi");
  auto r = echo->Unary(Context(), req);
  client->Close();
  if (!r) {
    std::printf("%s\n", r.error().Text().c_str());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}

}  // namespace hullbay

int main(int argc, char** argv) { return hullbay::RunEchoClient(argc, argv); }
