// Preloaded into the program when bench/tunnel counts its instructions under callgrind: valgrind 3.19 does not
// know openat2 (syscall 437) and fails it with ENOSYS, so every file the program serves would answer 404. This
// turns openat2 into openat with the same flags. It drops RESOLVE_BENEATH, which is harmless for the benchmark's
// own folder and costs the same in user space; never preload it outside a benchmark.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdarg.h>
#include <sys/syscall.h>

long syscall(long number, ...) {
  va_list args;
  va_start(args, number);
  if (number == SYS_openat2) {
    const int folder = va_arg(args, int);
    const char* path = va_arg(args, const char*);
    const struct open_how* how = va_arg(args, const struct open_how*);
    va_end(args);
    return openat(folder, path, (int)how->flags, (mode_t)how->mode);
  }
  // Every other call goes on unchanged; six arguments is the most any system call takes.
  long a[6];
  for (int i = 0; i < 6; ++i) a[i] = va_arg(args, long);
  va_end(args);
  static long (*next)(long, ...) = 0;
  if (next == 0) next = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
  return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
