/* Preloaded into the compiler by the build (cmake/BuildSpeed.cmake): asks
 * the kernel for transparent huge pages on the compiler's large anonymous
 * mappings.
 *
 * cc1plus keeps its trees in a garbage-collected heap that it maps 2 MiB
 * at a time and touches page by page: a unit of ours maps 1-2 GiB over a
 * compile, and on hosts whose huge pages are "madvise" (the common default)
 * every 4 KiB of it is a page fault. Huge pages cut the faults about 500
 * times and the TLB misses with them: 10-17% of a compile's CPU time. The
 * compiler's output does not change. malloc's own arenas get the same from
 * glibc's tunable, which the launcher sets beside this. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/types.h>

typedef void *(*mmap_fn)(void *, size_t, int, int, int, off_t);

static mmap_fn real_mmap;

__attribute__((constructor)) static void hugeheap_init(void) {
  real_mmap = (mmap_fn)dlsym(RTLD_NEXT, "mmap");
}

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
  if (!real_mmap) hugeheap_init();
  void *p = real_mmap(addr, len, prot, flags, fd, off);
  if (p != MAP_FAILED && (flags & MAP_ANONYMOUS) && (prot & PROT_WRITE) && len >= ((size_t)2 << 20))
    madvise(p, len, MADV_HUGEPAGE);
  return p;
}

void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off_t off) __attribute__((alias("mmap")));
