// hullbayctl, the command line for people: runs and manages containers and
// images through the hullbay daemon.
#include <cstdio>
#include <cstdlib>

#include "cmd/hullbayctl/app.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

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
#if defined(__SANITIZE_ADDRESS__)
  // _Exit skips the leak check the sanitizer runs at exit.
  __lsan_do_leak_check();
#endif
  std::_Exit(code);
}
