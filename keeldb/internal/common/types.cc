/*
 * Supplies the fatal-error path of the store and small helpers for the verification switch, the
 * page size and hex text; a per-thread depth counter, moved by RecoverScope, decides whether Fatal
 * throws FatalError or prints and aborts.
 */
#include "keeldb/internal/common/types.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace hullbay::common {

namespace {
// A counter rather than a flag, so that leaving a nested scope keeps the outer one in force.
thread_local int recover_depth = 0;
}  // namespace

RecoverScope::RecoverScope() { recover_depth++; }
RecoverScope::~RecoverScope() { recover_depth--; }

void Fatal(std::string message) {
  if (recover_depth > 0) throw FatalError{std::move(message)};
  std::fprintf(stderr, "panic: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

bool IsVerificationEnabled(std::string_view kind) {
  const char* v = std::getenv(std::string(kEnvVerify).c_str());
  if (v == nullptr || *v == 0) return false;
  std::string s(v);
  // The cast to unsigned char matters: tolower is undefined for negative values other than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string k(kind);
  for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == kVerifyAll || s == k;
}

int DefaultPageSize() {
  static const int size = static_cast<int>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::string HexString(std::string_view b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (unsigned char c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace hullbay::common
