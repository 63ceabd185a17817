/* System library of the device platform: section files, string hash and list, processes,
 * error details and the address test. Paths are logical; the root prefix is applied inside.
 *
 * Section file format:
 *   [section name]
 *   key="value"
 * Bare key="value" lines before the first section form the file's unnamed part. Values are
 * written quoted with \" \\ \n \r escaped, so any text round-trips. Section names and keys
 * containing "]", "=", a newline or a carriage return are refused. Every write replaces the
 * file whole (temporary file, fsync, rename).
 */
#ifndef LUMOPLATFORM_VLIBC_H
#define LUMOPLATFORM_VLIBC_H

#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- error details of the last failed platform call (per thread) ---- */
enum {
    VLIBC_ERR_NONE = 0x0000,
    VLIBC_ERR_NO_MEMORY = 0x0101,
    VLIBC_ERR_BAD_PARAMETER = 0x0102,
    VLIBC_ERR_NOT_FOUND = 0x0103,
    VLIBC_ERR_IO = 0x0104,
    VLIBC_ERR_FORMAT = 0x0105,
    VLIBC_ERR_BUFFER_TOO_SMALL = 0x0106,
    VLIBC_ERR_EXEC = 0x0107,
    VLIBC_ERR_EXIT_STATUS = 0x0108,
    VLIBC_ERR_PERMISSION = 0x0109,
    VLIBC_ERR_NETWORK = 0x010A,
    VLIBC_ERR_TIMEOUT = 0x010B,
    VLIBC_ERR_PROTOCOL = 0x010C
};

int VLIBCErrGet(void);
const char *VLIBCErrorGetFile(void);
int VLIBCErrorGetLine(void);
void VLIBCErrSetEx(int nCode, const char *szFile, int nLine);
#define VLIBCErrSet(code) VLIBCErrSetEx((code), LUMO_MODULE, __LINE__)
/* Arguments for the "[0x%04X %s:%d]" suffix of a failure message. */
#define VLIBC_ERR_TRIPLE VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine()

/* ---- string hash: ordered key/value pairs, keys unique ---- */
typedef struct VLIBSZHASH VLIBSZHASH;

VLIBSZHASH *VLIBCSzHashAlloc(int nCapacity);
void VLIBCSzHashFree(VLIBSZHASH *pHash);
const char *VLIBCSzHashGetValue(const VLIBSZHASH *pHash, const char *szKey);
/* Copies both texts; replaces an existing key in place. Negative on failure. */
int VLIBCSzHashSetValue(VLIBSZHASH **ppHash, const char *szKey, const char *szValue);
int VLIBCSzHashRemove(VLIBSZHASH *pHash, const char *szKey);
int VLIBCSzHashCount(const VLIBSZHASH *pHash);
/* Keys and values by position (insertion order); null out of range. */
const char *VLIBCSzHashKeyAt(const VLIBSZHASH *pHash, int nIndex);
const char *VLIBCSzHashValueAt(const VLIBSZHASH *pHash, int nIndex);

/* ---- string list ---- */
typedef struct VLIBSZLIST {
    int nItem;        /* number of items: callers read it */
    int nAlloc;       /* slots allocated */
    char **rgszItem;  /* the items, each an owned copy */
} VLIBSZLIST;

VLIBSZLIST *VLIBCSzListAlloc(int nCapacity);
void VLIBCSzListFree(VLIBSZLIST *pList);
const char *VLIBCSzListGet(const VLIBSZLIST *pList, int nIndex);
int VLIBCSzListPush(VLIBSZLIST **ppList, const char *szText);
int VLIBCSzListRemove(VLIBSZLIST *pList, int nIndex);
int VLIBCSzListRemoveAll(VLIBSZLIST *pList);

/* ---- section files ----
 * Every update (set, add, remove) reads, changes and writes the file under the lock file
 * "<file>.update.lock" beside it, so concurrent updates by several processes are never lost. */
int VLIBCFileExist(const char *szPath);
/* 1 when the file exists and may steer the library although it lies where anyone may write (the
 * /tmp test markers): a regular file, not a link, owned by root (or this process's user) and
 * writable by nobody else. 0 otherwise; a present file that fails the test is logged. */
int VLIBCFileTrusted(const char *szPath);
int VLIBCFileTouch(const char *szPath);
/* Key of the file's unnamed part: > 0 found and copied (cut to nSize), 0 absent, < 0 failure. */
int VLIBCFileGetKeyValue(const char *szPath, const char *szKey, char *szBuf, int nSize, int nFlags);
/* Adds or replaces a key of the unnamed part, creating the file. 0 or negative. */
int VLIBCFileSetKeyValue(const char *szPath, const char *szKey, const char *szValue, int nFlags);
/* Removes a key of the unnamed part; an absent key or file is not an error. 0 or negative. */
int VLIBCFileRemoveKey(const char *szPath, const char *szKey);
/* Fills *ppHash (allocated when null) with the keys of the first section of that name.
 * 1 when found, 0 absent, negative on failure. */
int VLIBCFileGetSection(const char *szPath, const char *szSection, VLIBSZHASH **ppHash);
/* 0 when the value was copied, negative otherwise. */
int VLIBCFileGetSectionValue(const char *szPath, const char *szSection, const char *szKey, char *szBuf, int nSize);
/* Replaces the first section of that name with the hash's keys, or appends it. 1 on success, negative on failure. */
int VLIBCFileAddSection(const char *szPath, const char *szSection, const VLIBSZHASH *pHash, int nFlags);
/* Removes every section of that name. 0 or negative. */
int VLIBCFileRemoveSection(const char *szPath, const char *szSection);
/* Pushes the section names in file order into *ppList (allocated when null). Count or negative. */
int VLIBCFileEnumSection(const char *szPath, VLIBSZLIST **ppList);
/* Removes the file under its update lock, so no concurrent update writes it back; a missing
 * file is success. 0, or negative with errno from unlink. */
int VLIBCFileRemove(const char *szPath);
/* Replaces the file whole with szData (atomic); nMode e.g. 0644 or 0600. 0 or negative. */
int VLIBCFileWriteAtomic(const char *szPath, const char *szData, size_t nLen, int nMode);

/* ---- processes: fork and execv with an argument vector, never a shell ----
 * Program paths are logical (resolved under the root); argv[0] is passed as given. */
/* Starts a program detached (own session, stdio on /dev/null); its pid, or -1. */
int VLIBCExec(const char *szPath, int nArg1, int nArg2, int nArg3, int nArg4);
/* Runs a program to its end: the arguments after nFlags are argv[0], argv[1], ... and a null.
 * 0 when it exits with status 0, negative when it cannot start, dies or exits non-zero. */
int VLIBCExecl(const char *szPath, int nFlags, ...);
/* Same with a null-terminated vector (argv[0] included). With blWait 0 the program is started
 * detached and its pid returned. */
int VLIBCExecv(const char *szPath, char *const rgszArgv[], int blWait);
/* Standard output of a program as a stream; only mode "r". Null on failure. */
FILE *VLIBCPopenv(const char *szPath, const char *szMode, char *const rgszArgv[]);
/* Closes the stream and reaps the program: its exit status, or negative. */
int VLIBCPclose(FILE *pStream);
/* fork() after flushing the streams. The child starts with no signal blocked and dies with its
 * caller (SIGKILL when the forking thread ends); the caller reaps it. */
pid_t VLIBCProcFork(void);
/* 1 when a process runs whose name (comm or argv[0] basename) or whole command line
 * (arguments joined by single spaces) equals the text; 0 otherwise. */
int VLIBCIsProcAlive(const char *szNameOrCmdline);
/* Nonzero when the process exists (zombies count as dead). */
int VLIBCProcAlive(pid_t pid);
/* The pid stored in a pid file, > 0 when valid, else -1. */
int VLIBCReadPidFile(const char *szPath);
/* Stops every process of that name: SIGTERM, then (blWait nonzero) waits up to 3 s and sends
 * SIGKILL to survivors. The number of processes signalled, or negative. */
int VLIBCKill(const char *szName, int blWait);

/* ---- address test ---- */
int BlVLIBIsIpAddr(const char *szText);

#ifdef __cplusplus
}
#endif

#endif
