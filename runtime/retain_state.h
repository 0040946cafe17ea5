// State shared by the two halves of the retain unit (file checks, save/restore cycle); private
// to runtime/retain_*.cpp. Written at start-up before the cycle exists, then by the cycle only.
#pragma once

#include <cstdint>
#include <cstdio>

namespace retain {

// The current file is complete as far as this run knows: it passed the start-up check, or the
// last save of this run wrote its checksum and closed it without an error.
extern bool current_known_complete;

// Bytes of retained values that the file being restored really holds (its recorded area,
// bounded by the bytes before its checksum); Remind reads nothing beyond.
extern uint32_t restore_limit;

// Gives the stream the unit's static buffer, so that opening a retain file allocates no
// stream buffer. Call right after fopen; valid because at most one retain file is open.
void useStaticBuffer(FILE* file);

}  // namespace retain
