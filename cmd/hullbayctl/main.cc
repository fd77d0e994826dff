// hullbayctl, the command line for people: runs and manages containers and
// images through the hullbay daemon.
#include <cstdio>
#include <cstdlib>

#include "cmd/hullbayctl/app.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and
  // the signal thread alone takes hullbayctl's signals.
  hullbay::hullbayctl::BlockSignals();
  static hullbay::hullbayctl::Env env;
  hullbay::hullbayctl::StartSignalThread(env);
  int code = hullbay::hullbayctl::Main(env, argc, argv);
  // The client library's threads may still be winding down: end without
  // running static destructors under their feet.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
