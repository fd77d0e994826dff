// libcurl's functions, loaded when the first transport needs them instead
// of linked. A program that links the HTTP client for a road it seldom
// takes (a command line whose pulls the daemon makes) then does not map
// libcurl and the thirty libraries it brings at each start.
//
// Include after <curl/curl.h>, in the transport's own files only: the
// macros at the end send curl's calls through the loaded table.
//
// Thread-safety: Load may be called from any thread; Get after a Load
// that succeeded.
#pragma once

#include <curl/curl.h>

#include "faultset/error.h"

namespace hullbay::httpclient::curlapi {

// The shared library loaded: libcurl's ABI has kept this name.
inline constexpr char kLibrary[] = "libcurl.so.4";

struct Api {
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// Loads libcurl and runs curl_global_init, once; later calls give the first
// outcome. Fails with "cannot load libcurl.so.4: <reason>".
Result<const Api*> Load();
// The table Load filled; Load must have succeeded.
const Api& Get();

}  // namespace hullbay::httpclient::curlapi

// curl's own type-checking macros of the variadic calls give way to these.
#undef curl_easy_setopt
#undef curl_easy_getinfo
#undef curl_share_setopt
#define curl_easy_cleanup(...) (::hullbay::httpclient::curlapi::Get().easy_cleanup(__VA_ARGS__))
#define curl_easy_getinfo(...) (::hullbay::httpclient::curlapi::Get().easy_getinfo(__VA_ARGS__))
#define curl_easy_init(...) (::hullbay::httpclient::curlapi::Get().easy_init(__VA_ARGS__))
#define curl_easy_pause(...) (::hullbay::httpclient::curlapi::Get().easy_pause(__VA_ARGS__))
#define curl_easy_setopt(...) (::hullbay::httpclient::curlapi::Get().easy_setopt(__VA_ARGS__))
#define curl_easy_strerror(...) (::hullbay::httpclient::curlapi::Get().easy_strerror(__VA_ARGS__))
#define curl_global_init(...) (::hullbay::httpclient::curlapi::Get().global_init(__VA_ARGS__))
#define curl_multi_add_handle(...) (::hullbay::httpclient::curlapi::Get().multi_add_handle(__VA_ARGS__))
#define curl_multi_cleanup(...) (::hullbay::httpclient::curlapi::Get().multi_cleanup(__VA_ARGS__))
#define curl_multi_info_read(...) (::hullbay::httpclient::curlapi::Get().multi_info_read(__VA_ARGS__))
#define curl_multi_init(...) (::hullbay::httpclient::curlapi::Get().multi_init(__VA_ARGS__))
#define curl_multi_perform(...) (::hullbay::httpclient::curlapi::Get().multi_perform(__VA_ARGS__))
#define curl_multi_poll(...) (::hullbay::httpclient::curlapi::Get().multi_poll(__VA_ARGS__))
#define curl_multi_remove_handle(...) (::hullbay::httpclient::curlapi::Get().multi_remove_handle(__VA_ARGS__))
#define curl_multi_strerror(...) (::hullbay::httpclient::curlapi::Get().multi_strerror(__VA_ARGS__))
#define curl_share_cleanup(...) (::hullbay::httpclient::curlapi::Get().share_cleanup(__VA_ARGS__))
#define curl_share_init(...) (::hullbay::httpclient::curlapi::Get().share_init(__VA_ARGS__))
#define curl_share_setopt(...) (::hullbay::httpclient::curlapi::Get().share_setopt(__VA_ARGS__))
#define curl_slist_append(...) (::hullbay::httpclient::curlapi::Get().slist_append(__VA_ARGS__))
#define curl_slist_free_all(...) (::hullbay::httpclient::curlapi::Get().slist_free_all(__VA_ARGS__))
