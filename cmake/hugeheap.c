/* Preloaded into the compiler by the build (cmake/BuildSpeed.cmake): puts
 * the compiler's heap and its precompiled headers on transparent huge
 * pages.
 *
 * cc1plus keeps its trees in a garbage-collected heap that it maps 2 MiB
 * at a time and touches page by page: a unit of ours maps 1-2 GiB over a
 * compile, and on hosts whose huge pages are "madvise" (the common default)
 * every 4 KiB of it is a page fault. A precompiled header (85-105 MB here)
 * is mapped privately from its file at the address it was made for, and
 * read and written page by page again. Here large anonymous mappings are
 * advised huge pages, and the private writable mapping of a file at a
 * chosen address (what cc1plus does with a precompiled header, and nothing
 * else in a compile does) becomes an anonymous one on huge pages that the
 * file is read into: the same bytes at the same address. Faults drop about
 * 500 times and TLB misses with them; the compiler's output does not
 * change. malloc's own arenas get the same from glibc's tunable, which the
 * launcher sets beside this. Any failure falls back to the plain call. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

typedef void *(*mmap_fn)(void *, size_t, int, int, int, off_t);

static mmap_fn real_mmap;

static const size_t kHuge = (size_t)2 << 20;

__attribute__((constructor)) static void hugeheap_init(void) {
  real_mmap = (mmap_fn)dlsym(RTLD_NEXT, "mmap");
}

/* The file's bytes [off, off + len) into a huge-page mapping at addr; NULL
 * when that cannot be done exactly (the caller then maps the file). */
static void *copy_private_file(void *addr, size_t len, int prot, int fd, off_t off) {
  int saved = errno;
  void *p = real_mmap(addr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    errno = saved;
    return NULL;
  }
  if (p != addr) {
    munmap(p, len);
    errno = saved;
    return NULL;
  }
  madvise(p, len, MADV_HUGEPAGE);
  size_t done = 0;
  while (done < len) {
    ssize_t n = pread(fd, (char *)p + done, len - done, off + (off_t)done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += (size_t)n;
  }
  /* A mapping past the end of the file reads zeros up to its page: only a
   * whole read is the same. */
  if (done != len) {
    munmap(p, len);
    errno = saved;
    return NULL;
  }
  errno = saved;
  return p;
}

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
  if (!real_mmap) hugeheap_init();
  if (fd >= 0 && addr != NULL && len >= kHuge && (prot & PROT_WRITE) &&
      (flags & MAP_TYPE) == MAP_PRIVATE && (flags & (MAP_FIXED | MAP_FIXED_NOREPLACE | MAP_ANONYMOUS)) == 0) {
    void *p = copy_private_file(addr, len, prot, fd, off);
    if (p != NULL) return p;
  }
  void *p = real_mmap(addr, len, prot, flags, fd, off);
  if (p != MAP_FAILED && (flags & MAP_ANONYMOUS) && (prot & PROT_WRITE) && len >= kHuge)
    madvise(p, len, MADV_HUGEPAGE);
  return p;
}

void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off_t off) __attribute__((alias("mmap")));
