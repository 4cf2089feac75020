/* Preloaded into a test's child interpreter (LD_PRELOAD): pthread_create
 * fails with EAGAIN on the process's main thread once
 * VEXO_TEST_THREAD_STARTS calls made there have succeeded, as it does under
 * a process or thread limit.  Calls from other threads go through, and so
 * do all calls when the variable is unset.  The child reads how many starts
 * were refused through vexo_test_refused_thread_starts() (ctypes). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static atomic_long succeeded;
static atomic_long refused;

long vexo_test_refused_thread_starts(void) { return atomic_load(&refused); }

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    static create_fn real;
    if (real == NULL) real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
    if (real == NULL) return EAGAIN;
    const char* text = getenv("VEXO_TEST_THREAD_STARTS");
    if (text == NULL || syscall(SYS_gettid) != getpid()) return real(thread, attr, start, arg);
    if (atomic_load(&succeeded) >= atol(text)) {
        atomic_fetch_add(&refused, 1);
        return EAGAIN;
    }
    const int rc = real(thread, attr, start, arg);
    if (rc == 0) atomic_fetch_add(&succeeded, 1);
    return rc;
}
