// The one list of the program ORVANTE's variables: its members in row order (plain cells and
// embedded blocks) and each block type's own rows. Everything that knows the 294 rows derives
// from these macros: the ORVANTE record, its initialisation, the variable table, the
// descriptor table, the variables file and the hosts' name lookup. Preprocessor data only:
// it is expanded at compile time, so no thread ever enters it.
#pragma once

// ORVANTE_MEMBERS(CELL, BLOCK, X): the members of ORVANTE in row order.
//   CELL(X, NAME, TYPE)        a plain cell of the IEC elementary type TYPE (one row)
//   BLOCK(X, NAME, BLOCK_TYPE) an embedded instance of R_TRIG, TON or CTD (its rows in place)
// X is passed through untouched, so that an expansion can carry its own argument.
#define ORVANTE_MEMBERS(CELL, BLOCK, X)            \
  CELL(X, CLOCK_SECONDS, LWORD)                    \
  CELL(X, SECONDS_OF_DAY, DWORD)                   \
  CELL(X, RUN_DURATION, DWORD)                     \
  CELL(X, SPARE_WORD, WORD)                        \
  CELL(X, SECONDS_OF_DAY_WORD, WORD)               \
  CELL(X, RUNS_LEFT, INT)                          \
  CELL(X, MANUAL_REQUEST, BOOL)                    \
  CELL(X, SUPPLY_LAMP, BOOL)                       \
  CELL(X, STATUS_LAMP, BOOL)                       \
  CELL(X, SUPPLY_OUT_1, BOOL)                      \
  CELL(X, SUPPLY_OUT_2, BOOL)                      \
  CELL(X, SUPPLY_OUT_3, BOOL)                      \
  CELL(X, AUTO_MODE, BOOL)                         \
  CELL(X, AUTO_ARMED, BOOL)                        \
  CELL(X, BLINK_PULSE, BOOL)                       \
  CELL(X, BLINK_RESET, BOOL)                       \
  CELL(X, BLINK, BOOL)                             \
  CELL(X, SLOT_1_PASSED, BOOL)                     \
  CELL(X, SLOT_2_PASSED, BOOL)                     \
  CELL(X, SLOT_3_PASSED, BOOL)                     \
  CELL(X, SLOT_4_PASSED, BOOL)                     \
  CELL(X, SLOT_5_PASSED, BOOL)                     \
  CELL(X, SLOT_6_PASSED, BOOL)                     \
  CELL(X, SLOT_7_PASSED, BOOL)                     \
  CELL(X, SLOT_8_PASSED, BOOL)                     \
  CELL(X, SLOT_9_PASSED, BOOL)                     \
  CELL(X, SLOT_START, BOOL)                        \
  CELL(X, SUPPLY_CYCLE, BOOL)                      \
  CELL(X, CYCLE_DONE, BOOL)                        \
  CELL(X, SUPPLY_RUN, BOOL)                        \
  CELL(X, RUN_ELAPSED, BOOL)                       \
  CELL(X, CYCLE_END, BOOL)                         \
  CELL(X, PAUSE, BOOL)                             \
  CELL(X, PAUSE_ELAPSED, BOOL)                     \
  CELL(X, MANUAL_MODE, BOOL)                       \
  CELL(X, MANUAL_START, BOOL)                      \
  CELL(X, REARM_PENDING, BOOL)                     \
  CELL(X, REARM_NOW, BOOL)                         \
  CELL(X, RUNS_LEFT_3, BOOL)                       \
  CELL(X, RUNS_LEFT_2, BOOL)                       \
  CELL(X, RUNS_LEFT_1, BOOL)                       \
  BLOCK(X, STARTUP_TIMER, TON)                     \
  BLOCK(X, BLINK_TIMER, TON)                       \
  BLOCK(X, ARM_TIMER, TON)                         \
  BLOCK(X, RUN_COUNTER, CTD)                       \
  BLOCK(X, RUN_TIMER, TON)                         \
  BLOCK(X, PAUSE_TIMER, TON)                       \
  BLOCK(X, REARM_TIMER, TON)                       \
  BLOCK(X, MANUAL_EDGE, R_TRIG)                    \
  CELL(X, MANUAL_MOVE_ENO, BOOL)                   \
  CELL(X, MANUAL_MOVE_OUT, DWORD)                  \
  CELL(X, CLOCK_DT, DT)                            \
  CELL(X, CLOCK_TOD, TOD)                          \
  CELL(X, TOD_SECONDS, DWORD)                      \
  CELL(X, TOD_SECONDS_WORD, WORD)                  \
  CELL(X, SLOT_1_GT_ENO, BOOL)                     \
  CELL(X, SLOT_1_GT_OUT, BOOL)                     \
  BLOCK(X, SLOT_1_EDGE, R_TRIG)                    \
  CELL(X, SLOT_1_MOVE_ENO, BOOL)                   \
  CELL(X, SLOT_1_MOVE_OUT, DWORD)                  \
  CELL(X, SLOT_2_GT_ENO, BOOL)                     \
  CELL(X, SLOT_2_GT_OUT, BOOL)                     \
  BLOCK(X, SLOT_2_EDGE, R_TRIG)                    \
  CELL(X, SLOT_2_MOVE_ENO, BOOL)                   \
  CELL(X, SLOT_2_MOVE_OUT, DWORD)                  \
  CELL(X, SLOT_3_GT_ENO, BOOL)                     \
  CELL(X, SLOT_3_GT_OUT, BOOL)                     \
  BLOCK(X, SLOT_3_EDGE, R_TRIG)                    \
  CELL(X, SLOT_3_MOVE_ENO, BOOL)                   \
  CELL(X, SLOT_3_MOVE_OUT, DWORD)                  \
  CELL(X, SLOT_4_GT_ENO, BOOL)                     \
  CELL(X, SLOT_4_GT_OUT, BOOL)                     \
  BLOCK(X, SLOT_4_EDGE, R_TRIG)                    \
  CELL(X, SLOT_4_MOVE_ENO, BOOL)                   \
  CELL(X, SLOT_4_MOVE_OUT, DWORD)                  \
  CELL(X, SLOT_5_GT_ENO, BOOL)                     \
  CELL(X, SLOT_5_GT_OUT, BOOL)                     \
  BLOCK(X, SLOT_5_EDGE, R_TRIG)                    \
  CELL(X, SLOT_5_MOVE_ENO, BOOL)                   \
  CELL(X, SLOT_5_MOVE_OUT, DWORD)                  \
  CELL(X, SLOT_6_GT_ENO, BOOL)                     \
  CELL(X, SLOT_6_GT_OUT, BOOL)                     \
  BLOCK(X, SLOT_6_EDGE, R_TRIG)                    \
  CELL(X, SLOT_6_MOVE_ENO, BOOL)                   \
  CELL(X, SLOT_6_MOVE_OUT, DWORD)                  \
  CELL(X, SLOT_7_GT_ENO, BOOL)                     \
  CELL(X, SLOT_7_GT_OUT, BOOL)                     \
  BLOCK(X, SLOT_7_EDGE, R_TRIG)                    \
  CELL(X, SLOT_7_MOVE_ENO, BOOL)                   \
  CELL(X, SLOT_7_MOVE_OUT, DWORD)                  \
  CELL(X, SLOT_8_GT_ENO, BOOL)                     \
  CELL(X, SLOT_8_GT_OUT, BOOL)                     \
  BLOCK(X, SLOT_8_EDGE, R_TRIG)                    \
  CELL(X, SLOT_8_MOVE_ENO, BOOL)                   \
  CELL(X, SLOT_8_MOVE_OUT, DWORD)                  \
  CELL(X, SLOT_9_GT_ENO, BOOL)                     \
  CELL(X, SLOT_9_GT_OUT, BOOL)                     \
  BLOCK(X, SLOT_9_EDGE, R_TRIG)                    \
  CELL(X, SLOT_9_MOVE_ENO, BOOL)                   \
  CELL(X, SLOT_9_MOVE_OUT, DWORD)                  \
  BLOCK(X, SLOT_1_START_EDGE, R_TRIG)              \
  BLOCK(X, SLOT_2_START_EDGE, R_TRIG)              \
  BLOCK(X, SLOT_3_START_EDGE, R_TRIG)              \
  BLOCK(X, SLOT_4_START_EDGE, R_TRIG)              \
  BLOCK(X, SLOT_5_START_EDGE, R_TRIG)              \
  BLOCK(X, SLOT_6_START_EDGE, R_TRIG)              \
  BLOCK(X, SLOT_7_START_EDGE, R_TRIG)              \
  BLOCK(X, SLOT_8_START_EDGE, R_TRIG)              \
  BLOCK(X, SLOT_9_START_EDGE, R_TRIG)              \
  BLOCK(X, RUN_ELAPSED_EDGE, R_TRIG)               \
  BLOCK(X, CYCLE_START_EDGE, R_TRIG)               \
  BLOCK(X, CYCLE_DONE_EDGE, R_TRIG)                \
  BLOCK(X, CYCLE_BRANCH_CYCLE_EDGE, R_TRIG)        \
  BLOCK(X, CYCLE_BRANCH_MANUAL_EDGE, R_TRIG)       \
  BLOCK(X, MANUAL_BRANCH_CYCLE_EDGE, R_TRIG)       \
  BLOCK(X, MANUAL_BRANCH_MANUAL_EDGE, R_TRIG)      \
  CELL(X, RUN_TIME, TIME)                          \
  BLOCK(X, PAUSE_START_EDGE, R_TRIG)               \
  CELL(X, RUNS_EQ_3_OUT, BOOL)                     \
  CELL(X, RUNS_EQ_2_OUT, BOOL)                     \
  CELL(X, RUNS_EQ_1_OUT, BOOL)

// The rows of one block instance reached by the member path P, in the order of the block's
// fields (iec/standard_blocks.h; orvante_variable_table.h checks that they cover each record
// exactly). ROW(PATH, TYPE) receives the full member path, e.g. `RUN_COUNTER.CD_EDGE.M`.
#define ORVANTE_R_TRIG_ROWS(ROW, P) \
  ROW(P.EN, BOOL)                   \
  ROW(P.ENO, BOOL)                  \
  ROW(P.CLK, BOOL)                  \
  ROW(P.Q, BOOL)                    \
  ROW(P.M, BOOL)

#define ORVANTE_TON_ROWS(ROW, P) \
  ROW(P.EN, BOOL)                \
  ROW(P.ENO, BOOL)               \
  ROW(P.IN, BOOL)                \
  ROW(P.PT, TIME)                \
  ROW(P.Q, BOOL)                 \
  ROW(P.ET, TIME)                \
  ROW(P.PHASE, SINT)             \
  ROW(P.LAST_IN, BOOL)           \
  ROW(P.NOW, TIME)               \
  ROW(P.STARTED_AT, TIME)

#define ORVANTE_CTD_ROWS(ROW, P) \
  ROW(P.EN, BOOL)                \
  ROW(P.ENO, BOOL)               \
  ROW(P.CD, BOOL)                \
  ROW(P.LD, BOOL)                \
  ROW(P.PV, INT)                 \
  ROW(P.Q, BOOL)                 \
  ROW(P.CV, INT)                 \
  ORVANTE_R_TRIG_ROWS(ROW, P.CD_EDGE)

#define ORVANTE_ROW_CELL_(ROW, NAME, TYPE) ROW(NAME, TYPE)
#define ORVANTE_ROW_BLOCK_(ROW, NAME, BLOCK_TYPE) ORVANTE_##BLOCK_TYPE##_ROWS(ROW, NAME)

// ORVANTE_VARIABLES(ROW): the 294 rows of the variable table, row 0 first. ROW(PATH, TYPE) is
// called once per row with PATH the member path within ORVANTE (`CLOCK_SECONDS`,
// `STARTUP_TIMER.PT`, `RUN_COUNTER.CD_EDGE.M`) and TYPE the IEC type token (BOOL, SINT, INT,
// WORD, DWORD, LWORD, TIME, TOD, DT). `#PATH` is the row's name, `&instance.PATH` its cell,
// `TYPE##_CODE` a token for the debugger's type codes. Example, the descriptor table:
//   #define DESCRIBE(PATH, TYPE) {&RES0__INSTANCE0.PATH, TYPE##_CODE},
//   const dbgvardsc_entry dbgvardsc[] = {ORVANTE_VARIABLES(DESCRIBE)};
#define ORVANTE_VARIABLES(ROW) ORVANTE_MEMBERS(ORVANTE_ROW_CELL_, ORVANTE_ROW_BLOCK_, ROW)
