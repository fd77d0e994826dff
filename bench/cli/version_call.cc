// The floor of `hullbayctl version`: a program that dials the daemon's
// socket, makes one Version call and prints the answer, with nothing else
// linked in.
//
//   version_call SOCKET
#include <google/protobuf/empty.pb.h>

#include <cstdio>
#include <string>

#include "api/grpcstub/client.h"
#include "pkg/context/context.h"
#include "services/version/v1/version.pb.h"
#include "services/version/v1/version.service.pb.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: version_call SOCKET\n");
    return 2;
  }
  auto client = hullbay::services::version::v1::NewVersionClient(hullbay::grpcstub::Dial(std::string("unix://") + argv[1]));
  auto [ctx, cancel] = hullbay::Context().WithTimeout(std::chrono::seconds(10));
  auto v = client->Version(ctx, google::protobuf::Empty());
  if (!v) {
    std::fprintf(stderr, "version: %s\n", v.error().Text().c_str());
    return 1;
  }
  std::printf("%s %s\n", v->version().c_str(), v->revision().c_str());
  return 0;
}
