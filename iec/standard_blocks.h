// Instance records of the standard blocks R_TRIG, TON and CTD and their two operations each.
// Records are plain cells in declaration order, EN and ENO first; embedded blocks in place.
// Bodies run on the cycle thread only. Internal to the module: nothing here is exported.
#pragma once

#include "iec/value_cell.h"

// Rising-edge detector. M always carries RETAIN_FLAG.
struct R_TRIG {
  iec::PlainCell<BOOL> EN;
  iec::PlainCell<BOOL> ENO;
  iec::PlainCell<BOOL> CLK;
  iec::PlainCell<BOOL> Q;
  iec::PlainCell<BOOL> M;
};

// On-delay timer on the cycle time __CURRENT_TIME.
struct TON {
  iec::PlainCell<BOOL> EN;
  iec::PlainCell<BOOL> ENO;
  iec::PlainCell<BOOL> IN;
  iec::PlainCell<TIME> PT;
  iec::PlainCell<BOOL> Q;
  iec::PlainCell<TIME> ET;
  iec::PlainCell<SINT> PHASE;
  iec::PlainCell<BOOL> LAST_IN;
  iec::PlainCell<TIME> NOW;
  iec::PlainCell<TIME> STARTED_AT;
};

// Down-counter with its embedded edge detector on CD.
struct CTD {
  iec::PlainCell<BOOL> EN;
  iec::PlainCell<BOOL> ENO;
  iec::PlainCell<BOOL> CD;
  iec::PlainCell<BOOL> LD;
  iec::PlainCell<INT> PV;
  iec::PlainCell<BOOL> Q;
  iec::PlainCell<INT> CV;
  R_TRIG CD_EDGE;
};

void R_TRIG_init__(R_TRIG* data__, BOOL retain);
void R_TRIG_body__(R_TRIG* data__);
void TON_init__(TON* data__, BOOL retain);
void TON_body__(TON* data__);
void CTD_init__(CTD* data__, BOOL retain);
void CTD_body__(CTD* data__);
