// Critical sections as pthread mutexes placed in the caller's opaque storage.
// Any thread enters and leaves; init and delete run while nobody else uses the section.
#include <pthread.h>

#include <new>

#include "platform/critical_section.h"

namespace platform {
namespace {

static_assert(sizeof(pthread_mutex_t) <= sizeof(PLATFORM_CRITICAL_SECTION::opaque));
static_assert(alignof(pthread_mutex_t) <= alignof(PLATFORM_CRITICAL_SECTION));

pthread_mutex_t* mutexOf(PLATFORM_CRITICAL_SECTION* cs) {
  return std::launder(reinterpret_cast<pthread_mutex_t*>(cs->opaque));
}

}  // namespace

void criticalSectionInit(PLATFORM_CRITICAL_SECTION* cs) {
  ::pthread_mutex_init(new (cs->opaque) pthread_mutex_t, nullptr);
}
void criticalSectionDelete(PLATFORM_CRITICAL_SECTION* cs) { ::pthread_mutex_destroy(mutexOf(cs)); }
void criticalSectionEnter(PLATFORM_CRITICAL_SECTION* cs) { ::pthread_mutex_lock(mutexOf(cs)); }
void criticalSectionLeave(PLATFORM_CRITICAL_SECTION* cs) { ::pthread_mutex_unlock(mutexOf(cs)); }

}  // namespace platform
