/*
 * Opens libcurl at run time and fills a table of its functions, on which the curl macros of the
 * header rely. Load does the work once and stores the outcome in g_loaded; Get then hands out
 * g_api without any check, so a successful Load has to come first.
 */
#include "pkg/httpclient/curl_api.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include <fmt/core.h>

namespace hullbay::httpclient::curlapi {
namespace {

Api g_api;
Result<const Api*> g_loaded = Fail(Error::New("libcurl not loaded"));

}  // namespace

Result<const Api*> Load() {
  static std::once_flag once;
  // Threads that arrive during the first load wait for it. A failure is remembered too, so later
  // calls do not try again.
  std::call_once(once, [] {
    g_loaded = []() -> Result<const Api*> {
      // Never closed: curl keeps global state for the process's life.
      void* h = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
      if (h == nullptr) {
        // dlerror may return null, which must not reach the formatter as a string.
        const char* why = ::dlerror();
        return Fail(Error::New(fmt::format("cannot load {}: {}", kLibrary, why ? why : "unknown error")));
      }
      // Filled locally and copied to g_api at the end, so a load that fails halfway leaves the
      // shared table empty.
      Api api{};
      // The cast takes its type from the field, so each entry gets the signature declared in Api.
      auto sym = [&](auto* field, const char* name) -> Result<void> {
        void* p = ::dlsym(h, name);
        if (p == nullptr) return Fail(Error::New(fmt::format("cannot load {}: no {}", kLibrary, name)));
        *field = reinterpret_cast<std::remove_pointer_t<decltype(field)>>(p);
        return Ok();
      };
    // The first missing symbol leaves the inner lambda with an error that names it.
    HB_CHECK(sym(&api.easy_cleanup, "curl_easy_cleanup"));
    HB_CHECK(sym(&api.easy_getinfo, "curl_easy_getinfo"));
    HB_CHECK(sym(&api.easy_init, "curl_easy_init"));
    HB_CHECK(sym(&api.easy_pause, "curl_easy_pause"));
    HB_CHECK(sym(&api.easy_setopt, "curl_easy_setopt"));
    HB_CHECK(sym(&api.easy_strerror, "curl_easy_strerror"));
    HB_CHECK(sym(&api.global_init, "curl_global_init"));
    HB_CHECK(sym(&api.multi_add_handle, "curl_multi_add_handle"));
    HB_CHECK(sym(&api.multi_cleanup, "curl_multi_cleanup"));
    HB_CHECK(sym(&api.multi_info_read, "curl_multi_info_read"));
    HB_CHECK(sym(&api.multi_init, "curl_multi_init"));
    HB_CHECK(sym(&api.multi_perform, "curl_multi_perform"));
    HB_CHECK(sym(&api.multi_poll, "curl_multi_poll"));
    HB_CHECK(sym(&api.multi_remove_handle, "curl_multi_remove_handle"));
    HB_CHECK(sym(&api.multi_strerror, "curl_multi_strerror"));
    HB_CHECK(sym(&api.share_cleanup, "curl_share_cleanup"));
    HB_CHECK(sym(&api.share_init, "curl_share_init"));
    HB_CHECK(sym(&api.share_setopt, "curl_share_setopt"));
    HB_CHECK(sym(&api.slist_append, "curl_slist_append"));
    HB_CHECK(sym(&api.slist_free_all, "curl_slist_free_all"));
      // Called through the local table, because g_api is still empty and the macro would go
      // through it.
      if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        return Fail(Error::New(fmt::format("cannot load {}: curl_global_init failed", kLibrary)));
      }
      g_api = api;
      return &g_api;
    }();
  });
  return g_loaded;
}

// Before a successful Load the entries are null, and calling through one would crash.
const Api& Get() { return g_api; }

}  // namespace hullbay::httpclient::curlapi
