// Linked into the server in AddressSanitizer builds only, for the end-to-end tests: the server
// never exits by itself, so LeakSanitizer's check at exit never runs. Here SIGTERM runs that
// check on the live process instead and then ends it: status 0 when nothing leaked, the
// sanitizer's report and failure status otherwise.

#include <pthread.h>
#include <sanitizer/lsan_interface.h>
#include <signal.h>
#include <unistd.h>

namespace {

void* awaitTerm(void*) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  int signal = 0;
  ::sigwait(&term, &signal);
  // every other thread is stopped while the heap is scanned; what they still hold is reachable
  __lsan_do_leak_check();
  ::_exit(0);
}

/// Blocks SIGTERM before main starts, so that every thread of the server inherits the mask and
/// only the waiting thread takes it.
__attribute__((constructor)) void armLeakCheck() {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
  pthread_t waiter;
  if (::pthread_create(&waiter, nullptr, awaitTerm, nullptr) == 0) ::pthread_detach(waiter);
}

}  // namespace
