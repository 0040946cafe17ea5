// Placeholder scan of the program ORVANTE: nothing to initialise, nothing to run.
#include "application/orvante_program.h"

void ORVANTE_init__(ORVANTE*, BOOL) {}
void ORVANTE_body__(ORVANTE*) {}
