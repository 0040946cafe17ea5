/* retain_files.h: the names of the module's retain files and the warning of a start that
 * restored none, for hosts that look after the files or match the message. The module itself
 * uses these names; included by orvante.h. Constant text only (C99 and C++). */
#ifndef ORVANTE_RETAIN_FILES_H
#define ORVANTE_RETAIN_FILES_H

/* In the process's working directory: the current file, its backup, and a save written aside
 * before it is renamed over the current file. */
#define ORVANTE_RETAIN_FILE "retain_buffer_file"
#define ORVANTE_RETAIN_BACKUP_FILE "retain_buffer_file.bak"
#define ORVANTE_RETAIN_TEMPORARY_FILE "retain_buffer_file.tmp"

/* Logged at LOG_WARNING by a start that found no retain file it could restore. */
#define ORVANTE_RETAIN_DEFAULTS_WARNING "RETAIN memory invalid - defaults used"

#endif /* ORVANTE_RETAIN_FILES_H */
