// A plexa plug-in built for wasm32-wasi, for the engine's tests and the
// benchmark. Its configuration text is lines of key=value:
//   env=NAME=VALUE     CreateContainer adds NAME=VALUE to the environment
//   hang=start         StartContainer never returns
//   keep_connected=1   failure policy: stay connected after a time-out
//   quiet=1            CreateContainer logs nothing
// Configure logs one line per level, "%" kept as written; CreateContainer
// logs the container's name. Built with -DHANG_IN_INITIALIZE, its start
// function never returns.
#include "kit.h"

static char env_entry[256];
static volatile int spin;
static int hang_start;
static int keep_connected;
static int quiet;

#ifdef HANG_IN_INITIALIZE
// Built so, the module's start function never returns.
__attribute__((constructor)) static void hang_in_initialize(void) {
  for (;;) ++spin;
}
#endif

KIT_EXPORT("plugin_api_version") int32_t plugin_api_version(void) { return 1; }

static void configure_line(const char* line, size_t n) {
  if (n > 4 && memcmp(line, "env=", 4) == 0 && n - 4 < sizeof env_entry) {
    memcpy(env_entry, line + 4, n - 4);
    env_entry[n - 4] = 0;
  } else if (n == 10 && memcmp(line, "hang=start", 10) == 0) {
    hang_start = 1;
  } else if (n == 16 && memcmp(line, "keep_connected=1", 16) == 0) {
    keep_connected = 1;
  } else if (n == 7 && memcmp(line, "quiet=1", 7) == 0) {
    quiet = 1;
  }
}

// The reply to Configure; logs a line per level.
kit_buf configure_reply(const uint8_t* req, uint32_t len) {
  kit_reader r = {req, req + len};
  kit_field f;
  while (kit_next(&r, &f)) {
    if (f.field != 1 || f.wire_type != 2) continue;  // config
    const char* text = (const char*)f.data;
    size_t start = 0;
    for (size_t i = 0; i <= f.len; ++i) {
      if (i == f.len || text[i] == '\n') {
        configure_line(text + start, i - start);
        start = i + 1;
      }
    }
  }
  kit_log(1, "debug 100%");
  kit_log(2, "info %s %d");
  kit_log(3, "warn 50% done");
  kit_log(4, "error %v");
  kit_log(7, "level seven %%");
  kit_buf b = {0};
  if (keep_connected) {
    kit_buf policy = {0};
    kit_tag(&policy, 2, 0);
    kit_varint(&policy, 1);
    kit_message(&b, 3, &policy);
  }
  return b;
}

KIT_EXPORT("plugin_configure") uint64_t plugin_configure(const uint8_t* req, uint32_t len) {
  kit_buf b = configure_reply(req, len);
  return kit_reply(&b);
}

// Walks every field of the request once; gives the container's name.
static size_t container_name(const uint8_t* req, uint32_t len, char* name, size_t cap) {
  kit_reader r = {req, req + len};
  kit_field f;
  size_t n = 0, fields = 0;
  while (kit_next(&r, &f)) {
    ++fields;
    if (f.wire_type != 2) continue;
    kit_reader sub = kit_sub(&f);
    kit_field g;
    while (kit_next(&sub, &g)) {
      ++fields;
      if (f.field == 2 && g.field == 3 && g.wire_type == 2 && g.len < cap) {
        memcpy(name, g.data, g.len);
        n = g.len;
      }
    }
  }
  name[n] = 0;
  return fields;
}

// The reply to CreateContainer: the configured variable, if any.
kit_buf create_container_reply(const uint8_t* req, uint32_t len) {
  char name[128];
  container_name(req, len, name, sizeof name);
  if (!quiet) {
    char line[160] = "adjusting container ";
    strncat(line, name, sizeof line - strlen(line) - 1);
    kit_log(2, line);
  }
  kit_buf b = {0};
  if (env_entry[0] != 0) {
    const char* eq = strchr(env_entry, '=');
    size_t klen = eq ? (size_t)(eq - env_entry) : strlen(env_entry);
    kit_buf kv = {0}, adjust = {0};
    kit_string(&kv, 1, env_entry, klen);
    if (eq) kit_string(&kv, 2, eq + 1, strlen(eq + 1));
    kit_message(&adjust, 4, &kv);
    kit_message(&b, 1, &adjust);
  }
  return b;
}

KIT_EXPORT("plugin_create_container") uint64_t plugin_create_container(const uint8_t* req, uint32_t len) {
  kit_buf b = create_container_reply(req, len);
  return kit_reply(&b);
}

// Walks the whole request once (the pods and containers, and their
// fields); there is nothing to answer.
KIT_EXPORT("plugin_synchronize") uint64_t plugin_synchronize(const uint8_t* req, uint32_t len) {
  char name[128];
  container_name(req, len, name, sizeof name);
  return 0;
}

KIT_EXPORT("plugin_start_container") uint64_t plugin_start_container(const uint8_t* req, uint32_t len) {
  while (hang_start) ++spin;
  return 0;
}

// The synchronisation and the other events need no answer.
#define EMPTY_EXPORT(name, fn) \
  KIT_EXPORT(name) uint64_t fn(const uint8_t* req, uint32_t len) { return 0; }
EMPTY_EXPORT("plugin_shutdown", plugin_shutdown)
EMPTY_EXPORT("plugin_run_pod_sandbox", plugin_run_pod_sandbox)
EMPTY_EXPORT("plugin_update_pod_sandbox", plugin_update_pod_sandbox)
EMPTY_EXPORT("plugin_post_update_pod_sandbox", plugin_post_update_pod_sandbox)
EMPTY_EXPORT("plugin_stop_pod_sandbox", plugin_stop_pod_sandbox)
EMPTY_EXPORT("plugin_remove_pod_sandbox", plugin_remove_pod_sandbox)
EMPTY_EXPORT("plugin_post_create_container", plugin_post_create_container)
EMPTY_EXPORT("plugin_post_start_container", plugin_post_start_container)
EMPTY_EXPORT("plugin_update_container", plugin_update_container)
EMPTY_EXPORT("plugin_post_update_container", plugin_post_update_container)
EMPTY_EXPORT("plugin_stop_container", plugin_stop_container)
EMPTY_EXPORT("plugin_remove_container", plugin_remove_container)
EMPTY_EXPORT("plugin_state_change", plugin_state_change)
EMPTY_EXPORT("plugin_validate_container_adjustment", plugin_validate_container_adjustment)
