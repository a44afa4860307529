// Linked into the server only in builds that must do something before SIGTERM ends it, as the
// server never exits by itself: AddressSanitizer builds run LeakSanitizer's check on the live
// process (for the end-to-end tests), training builds write their profile (scripts/train). Then
// the process ends with status 0; a leak check that finds a leak reports it and fails instead.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#if defined(FERNVALE_ON_TERM_LEAK_CHECK)
#include <sanitizer/lsan_interface.h>
#elif defined(FERNVALE_ON_TERM_PROFILE)
extern "C" {
#include <gcov.h>  // GCC's own header declares its functions without C linkage
}
#endif

namespace {

void* awaitTerm(void*) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  int signal = 0;
  ::sigwait(&term, &signal);
#if defined(FERNVALE_ON_TERM_LEAK_CHECK)
  // every other thread is stopped while the heap is scanned; what they still hold is reachable
  __lsan_do_leak_check();
#elif defined(FERNVALE_ON_TERM_PROFILE)
  __gcov_dump();
#endif
  ::_exit(0);
}

/// Blocks SIGTERM before main starts, so that every thread of the server inherits the mask and
/// only the waiting thread takes it.
__attribute__((constructor)) void armOnTerm() {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
  pthread_t waiter;
  if (::pthread_create(&waiter, nullptr, awaitTerm, nullptr) == 0) ::pthread_detach(waiter);
}

}  // namespace
