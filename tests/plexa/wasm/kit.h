// A tiny proto3 kit for plexa plug-ins written in C and built for
// wasm32-wasi: reading fields of a request that the host placed in our
// memory, writing a reply into a buffer from malloc, and the packed reply
// the host expects (address << 32 | length, bit 31 for an error text).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
  uint8_t* p;
  size_t len, cap;
} kit_buf;

static inline void kit_put(kit_buf* b, const void* data, size_t n) {
  if (b->len + n > b->cap) {
    size_t cap = b->cap ? b->cap * 2 : 64;
    while (cap < b->len + n) cap *= 2;
    b->p = (uint8_t*)realloc(b->p, cap);
    b->cap = cap;
  }
  memcpy(b->p + b->len, data, n);
  b->len += n;
}

static inline void kit_varint(kit_buf* b, uint64_t v) {
  uint8_t out[10];
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = (uint8_t)(v | 0x80);
    v >>= 7;
  }
  out[n++] = (uint8_t)v;
  kit_put(b, out, n);
}

static inline void kit_tag(kit_buf* b, int field, int wire_type) { kit_varint(b, ((uint64_t)field << 3) | (uint64_t)wire_type); }

static inline void kit_string(kit_buf* b, int field, const char* s, size_t n) {
  kit_tag(b, field, 2);
  kit_varint(b, n);
  kit_put(b, s, n);
}

// Appends `sub` as a length-delimited field and frees it.
static inline void kit_message(kit_buf* b, int field, kit_buf* sub) {
  kit_string(b, field, (const char*)sub->p, sub->len);
  free(sub->p);
  sub->p = NULL;
  sub->len = sub->cap = 0;
}

// The packed reply of `b`; the host frees the buffer.
static inline uint64_t kit_reply(kit_buf* b) {
  if (b->len == 0) {
    free(b->p);
    return 0;
  }
  return ((uint64_t)(uintptr_t)b->p << 32) | (uint64_t)b->len;
}

static inline uint64_t kit_error(const char* text) {
  kit_buf b = {0};
  kit_put(&b, text, strlen(text));
  return kit_reply(&b) | 0x80000000u;
}

typedef struct {
  const uint8_t* p;
  const uint8_t* end;
} kit_reader;

typedef struct {
  int field, wire_type;
  uint64_t value;       // varint and fixed fields
  const uint8_t* data;  // length-delimited fields
  size_t len;
} kit_field;

static inline int kit_read_varint(kit_reader* r, uint64_t* v) {
  *v = 0;
  for (int shift = 0; shift < 64 && r->p < r->end; shift += 7) {
    uint8_t c = *r->p++;
    *v |= (uint64_t)(c & 0x7f) << shift;
    if (!(c & 0x80)) return 1;
  }
  return 0;
}

// The next field, or 0 at the end (or on malformed input).
static inline int kit_next(kit_reader* r, kit_field* f) {
  uint64_t key;
  if (r->p >= r->end || !kit_read_varint(r, &key)) return 0;
  f->field = (int)(key >> 3);
  f->wire_type = (int)(key & 7);
  f->data = NULL;
  f->len = 0;
  switch (f->wire_type) {
    case 0:
      return kit_read_varint(r, &f->value);
    case 1:
      if (r->end - r->p < 8) return 0;
      memcpy(&f->value, r->p, 8);
      r->p += 8;
      return 1;
    case 5:
      if (r->end - r->p < 4) return 0;
      f->value = 0;
      memcpy(&f->value, r->p, 4);
      r->p += 4;
      return 1;
    case 2:
      if (!kit_read_varint(r, &f->value) || f->value > (uint64_t)(r->end - r->p)) return 0;
      f->data = r->p;
      f->len = (size_t)f->value;
      r->p += f->len;
      return 1;
    default:
      return 0;
  }
}

static inline kit_reader kit_sub(const kit_field* f) {
  kit_reader r = {f->data, f->data + f->len};
  return r;
}

// The host's log function: a LogRequest {msg = 1, level = 2}. Built
// natively (the benchmark's floor), the kit has no host to log to.
#ifdef __wasm__
__attribute__((import_module("env"), import_name("log"))) uint64_t kit_host_log(uint32_t offset, uint32_t size);
#else
static inline uint64_t kit_host_log(uint32_t offset, uint32_t size) { return 0; }
#endif

static inline void kit_log(int level, const char* msg) {
  kit_buf b = {0};
  kit_string(&b, 1, msg, strlen(msg));
  kit_tag(&b, 2, 0);
  kit_varint(&b, (uint64_t)level);
  (void)kit_host_log((uint32_t)(uintptr_t)b.p, (uint32_t)b.len);
  free(b.p);
}

#ifdef __wasm__
#define KIT_EXPORT(name) __attribute__((export_name(name)))
#else
#define KIT_EXPORT(name)
#endif
