/* minimal-host: the smallest program that runs the Orvante runtime. It loads liborvante.so.1 with
 * dlopen by its soname, finds three variables by name in the variables file, forces the plant
 * clock, traces the other two, runs for a while (1 s by default), prints the last traced values
 * and stops the runtime.
 *   minimal-host [SECONDS [VARIABLES-FILE]]
 * Exit status 0 when the runtime ran and traced the forced clock back, 1 otherwise.
 * Threads: main (load, start, stop) and one debug thread that collects the trace buffers.
 * The retain files go to the current directory. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <orvante/orvante.h>

#ifndef ORVANTE_SONAME
#define ORVANTE_SONAME "liborvante.so.1"
#endif
#ifndef ORVANTE_VARIABLES_FILE
#define ORVANTE_VARIABLES_FILE "orvante-variables.csv"
#endif

/* The functions used, typed by the pointer types orvante.h gives beside each declaration. */
static orvante_startPLC_fn start_plc;
static orvante_stopPLC_fn stop_plc;
static orvante_suspendDebug_fn suspend_debug;
static orvante_resumeDebug_fn resume_debug;
static orvante_RegisterDebugVariable_fn register_debug_variable;
static orvante_GetDebugData_fn get_debug_data;
static orvante_FreeDebugData_fn free_debug_data;
static char** plc_id;

/* The variables this program uses: the clock input it forces and two more it traces. A forced
 * variable is traced as well; each trace buffer holds the three records in index order. */
struct variable {
  const char* name;
  long index;
  unsigned size;   /* bytes of its trace record */
  unsigned offset; /* where its record starts in a trace buffer */
};
static struct variable clock_in = {"CLOCK_SECONDS", -1, 8, 0};
static struct variable traced[2] = {{"SECONDS_OF_DAY", -1, 4, 0}, {"STATUS_LAMP", -1, 1, 0}};
static struct variable* const all[3] = {&clock_in, &traced[0], &traced[1]};

/* Written by the debug thread, read by main after the join. */
static uint32_t last_tick;
static uint32_t last_seconds_of_day;
static uint8_t last_status_lamp;
static unsigned buffers;

static int find(void* library, const char* name, void* slot) {
  void* p = dlsym(library, name);
  if (p == NULL) {
    fprintf(stderr, "minimal-host: %s lacks %s\n", ORVANTE_SONAME, name);
    return 0;
  }
  memcpy(slot, &p, sizeof p); /* POSIX: a function's address travels as void* */
  return 1;
}

/* Looks up "index,name,type" rows. */
static int read_variables(const char* path) {
  char line[256];
  size_t i;
  FILE* f = fopen(path, "r");
  if (f == NULL) {
    perror(path);
    return 0;
  }
  while (fgets(line, sizeof line, f) != NULL) {
    char name[128];
    long index;
    if (sscanf(line, "%ld,%127[^,]", &index, name) != 2) continue;
    if (strcmp(name, clock_in.name) == 0) clock_in.index = index;
    for (i = 0; i < 2; ++i)
      if (strcmp(name, traced[i].name) == 0) traced[i].index = index;
  }
  fclose(f);
  for (i = 0; i < 3; ++i) {
    size_t j;
    if (all[i]->index < 0) return 0;
    all[i]->offset = 0;
    for (j = 0; j < 3; ++j)
      if (all[j]->index < all[i]->index) all[i]->offset += all[j]->size;
  }
  return 1;
}

static uint32_t le32(const uint8_t* b) {
  return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

static void* collect(void* unused) {
  uint32_t tick, size;
  void* buffer;
  (void)unused;
  /* GetDebugData returns 1 once the runtime has stopped. */
  while (get_debug_data(&tick, &size, &buffer) == 0) {
    if (size == clock_in.size + traced[0].size + traced[1].size) {
      const uint8_t* b = (const uint8_t*)buffer;
      last_tick = tick;
      last_seconds_of_day = le32(b + traced[0].offset);
      last_status_lamp = b[traced[1].offset];
      ++buffers;
    }
    free_debug_data();
  }
  return NULL;
}

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 1.0;
  const char* variables = argc > 2 ? argv[2] : ORVANTE_VARIABLES_FILE;
  static char identity[] = "0123456789ABCDEF0123456789ABCDEF";
  uint64_t clock_value = 1767225600u + 9 * 3600 + 5; /* 2026-01-01 09:00:05 UTC, in seconds */
  struct timespec pause;
  pthread_t debug_thread;
  void* library;
  size_t i;

  if (!read_variables(variables)) {
    fprintf(stderr, "minimal-host: %s does not name %s, %s and %s\n", variables, clock_in.name, traced[0].name,
            traced[1].name);
    return 1;
  }
  library = dlopen(ORVANTE_SONAME, RTLD_NOW);
  if (library == NULL) {
    fprintf(stderr, "minimal-host: %s\n", dlerror());
    return 1;
  }
  if (!find(library, "startPLC", &start_plc) || !find(library, "stopPLC", &stop_plc) ||
      !find(library, "suspendDebug", &suspend_debug) || !find(library, "resumeDebug", &resume_debug) ||
      !find(library, "RegisterDebugVariable", &register_debug_variable) ||
      !find(library, "GetDebugData", &get_debug_data) || !find(library, "FreeDebugData", &free_debug_data) ||
      !find(library, "PLC_ID", &plc_id))
    return 1;

  *plc_id = identity;
  if (start_plc(argc, argv) != 0) {
    fprintf(stderr, "minimal-host: startPLC failed\n");
    return 1;
  }
  /* Registrations and forces inside a suspendDebug bracket stay clear of the cycle's trace pass. */
  suspend_debug(0);
  register_debug_variable((uint32_t)clock_in.index, &clock_value);
  for (i = 0; i < 2; ++i) register_debug_variable((uint32_t)traced[i].index, NULL);
  /* Tracing starts here, not at the registrations: without resumeDebug no trace buffer is ever
   * published, and the debug thread's GetDebugData would wait until stopPLC. */
  resume_debug();
  if (pthread_create(&debug_thread, NULL, collect, NULL) != 0) {
    stop_plc();
    return 1;
  }

  pause.tv_sec = (time_t)seconds;
  pause.tv_nsec = (long)((seconds - (double)pause.tv_sec) * 1e9);
  nanosleep(&pause, NULL);

  stop_plc(); /* the final cycle saves the retained values, then the debug thread is woken */
  pthread_join(debug_thread, NULL);
  printf("%u trace buffers; cycle %u: %s = %u, %s = %s\n", buffers, last_tick, traced[0].name, last_seconds_of_day,
         traced[1].name, last_status_lamp ? "TRUE" : "FALSE");
  dlclose(library);
  return buffers > 0 && last_seconds_of_day == 9 * 3600 + 5 ? 0 : 1;
}
