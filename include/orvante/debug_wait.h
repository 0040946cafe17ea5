/* debug_wait.h: how long GetDebugData watches for a trace buffer before it sleeps, for hosts
 * that pace their debug thread with the cycle. Included by orvante.h; the module itself uses
 * this value. Constant only (C99 and C++). */
#ifndef ORVANTE_DEBUG_WAIT_H
#define ORVANTE_DEBUG_WAIT_H

/* GetDebugData (WaitDebugData) watches the data-ready signal for this many nanoseconds before
 * it sleeps in the kernel. A host that calls it less than this before the cycle publishes takes
 * the buffer while watching, and the cycle's signal then costs the cycle no system call (waking
 * a sleeping thread does: a futex wake and an interrupt of another CPU). A call made earlier
 * still waits without time limit, asleep after the watch. */
#define ORVANTE_PUBLICATION_WATCH_NS 300000

#endif /* ORVANTE_DEBUG_WAIT_H */
