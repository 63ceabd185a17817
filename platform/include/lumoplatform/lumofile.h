/* File copy of the device platform. Paths are logical (the root prefix is applied inside). */
#ifndef LUMOPLATFORM_LUMOFILE_H
#define LUMOPLATFORM_LUMOFILE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LUMO_FILE_COPY_OPTIONS {
    int blOverwrite;     /* replace an existing destination; else an existing one fails the copy */
    int blCreateDirs;    /* create missing parent directories of the destination */
    int blPreserveMode;  /* give the copy the source's permission bits; else 0644 */
    int blReserved;      /* 0 */
} LUMO_FILE_COPY_OPTIONS;

/* Copies szSource to szDestination atomically: the data goes to a temporary file beside the
 * destination, is flushed and then renamed (or linked, without blOverwrite) into place, so a
 * reader sees the old file or the whole new one. A null pOptions means overwrite only.
 * 0 or negative. */
int LUMOFileCopy(const char *szSource, const char *szDestination, const LUMO_FILE_COPY_OPTIONS *pOptions);

#ifdef __cplusplus
}
#endif

#endif
