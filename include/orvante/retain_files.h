/* retain_files.h: the names of the module's retain files, the warning of a start that restored
 * none and the words of saves that fail and work again, for hosts that look after the files or
 * match the messages. The module itself prints and logs these texts; included by orvante.h.
 * Constant text only (C99 and C++): macros, so that nothing here is a symbol of the library. */
#ifndef ORVANTE_RETAIN_FILES_H
#define ORVANTE_RETAIN_FILES_H

/* In the process's working directory: the current file, its backup, and a save written aside
 * before it is renamed over the current file. */
#define ORVANTE_RETAIN_FILE "retain_buffer_file"
#define ORVANTE_RETAIN_BACKUP_FILE "retain_buffer_file.bak"
#define ORVANTE_RETAIN_TEMPORARY_FILE "retain_buffer_file.tmp"

/* Logged at LOG_WARNING by a start that found no retain file it could restore. */
#define ORVANTE_RETAIN_DEFAULTS_WARNING "RETAIN memory invalid - defaults used"

/* Saves that fail (docs/messages.md has every line). Printed on stderr only, at each attempt
 * whose file cannot be created, followed by " : " and the file's name. */
#define ORVANTE_RETAIN_CREATE_FAILED "Failed to create retain file"
/* The start of every failure of a save that is printed on stderr and logged at LOG_WARNING,
 * followed by ": " and the cause, once per outage and cause. */
#define ORVANTE_RETAIN_SAVE_FAILED "Retain save failed"
/* Printed and logged at LOG_WARNING by the first save that goes through after failures. */
#define ORVANTE_RETAIN_SAVES_SUCCEED "Retain saves succeed again"

#endif /* ORVANTE_RETAIN_FILES_H */
