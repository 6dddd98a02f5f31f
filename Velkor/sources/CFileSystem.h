// File and directory services. Every file is opened for exclusive use (readers included): a file
// held by another opener, in this process or another, answers VELKORERR_Timeout, and the lock files
// of the crash-safe writer are built on that. Paths are UTF-8 bytes, case-sensitive; '\' and '/'
// are both accepted as separators. Handles are opaque boxes that the caller passes back.
#pragma once

#include <cstdint>

#include "VelkorLog.h"

class CBuffer;

class CFileSystem {
 public:
  enum SeekType { SeekType_Begin = 0, SeekType_Current = 1, SeekType_End = 2 };

  // Path forms; in and out may be the same buffer, which needs room for one added character.
  static void FileToUriCompatible(const char* in, char* out);
  static void DirectoryToUriCompatible(const char* in, char* out);
  static void DirectoryToPlatform(const char* in, char* out);

  // The current directory with '/' separators and a final '/'.
  static VELKORERR DirGetCwd(char* buffer, unsigned size);
  static VELKORERR DirSetCwd(const char* path);
  static bool DirExists(const char* path);
  static VELKORERR DirCreate(const char* path);
  static VELKORERR DirMove(const char* from, const char* to);
  // Lists path + "*.*" (or path itself when it holds a '*'), sorted by name, "." and ".." included.
  static VELKORERR DirOpen(const char* path, void** handle);
  static VELKORERR DirEnum(void* handle, char* name, unsigned size);
  static VELKORERR DirClose(void** handle);
  // Deletes everything inside the directory (path ends with a separator); a symbolic link inside is
  // removed itself, never what it points to.
  static VELKORERR DirFlush(const char* path);
  static VELKORERR DirDelete(const char* path);
  // Makes the directory's entries (creations, deletions) durable.
  static VELKORERR DirSync(const char* path);

  static bool FileExists(const char* path);
  static int64_t FileGetModificationTime(const char* path);
  static uint64_t FileGetSize(const char* path);
  // Change signature: differs whenever the modification time (to the nanosecond) or the size
  // differs; never all ones (missing file), all ones but the lowest bit, or 0.
  static uint64_t FileGetSignature(const char* path);
  // Delete and move refuse a file that an opener holds.
  static VELKORERR FileDelete(const char* path);
  static VELKORERR FileMove(const char* from, const char* to);
  static VELKORERR FileCopy(const char* from, const char* to);
  // The same, waiting up to timeoutMs for the source while another opener holds it.
  static VELKORERR FileCopy(const char* from, const char* to, unsigned timeoutMs);
  static VELKORERR FileReadFullBuffer(const char* path, CBuffer** out);

  // Modes: 'r' existing file (read, '+' read/write); 'w' created or emptied; 'a' created or opened
  // at its end. 2 when another opener holds the file.
  static VELKORERR FileOpen(const char* path, const char* mode, void** handle);
  // Retries every 50 ms while the file is held, up to timeoutMs; any other failure returns 1 at once.
  // While it waits, openers that do not wait find the file held, so that it gets its turn.
  static VELKORERR FileOpen(const char* path, const char* mode, void** handle, unsigned timeoutMs);
  static VELKORERR FileClose(void** handle);
  static VELKORERR FileRead(void* handle, unsigned char* data, unsigned size, unsigned* read);
  static VELKORERR FileReadString(void* handle, char* text, unsigned size);
  static VELKORERR FileWrite(void* handle, const unsigned char* data, unsigned size, unsigned* written);
  static VELKORERR FileWriteString(void* handle, const char* text);
  static VELKORERR FileSeek(void* handle, SeekType from, int64_t offset);
  static uint64_t FileCurPos(void* handle);
  static uint64_t FileGetSize(void* handle);
  static VELKORERR FileSetEnd(void* handle);
  static VELKORERR FileTruncate(void* handle, int64_t size);
  static VELKORERR FileReadFullBuffer(void* handle, CBuffer** out);
  // Flushes the open file's content to the disk.
  static VELKORERR FileSync(void* handle);
};

extern "C" {
// Test seam: called at every durable step of the file services and the crash-safe writer ("fsync",
// "fsync-dir", "delete" and the writer's own steps), with the path concerned. Null removes it.
typedef void (*VelkorFileFaultHook)(const char* point, const char* path, void* context);
void Velkor_SetFileFaultHook(VelkorFileFaultHook hook, void* context);
}

// Library-internal: reports one step to the seam.
void VelkorFileFaultPoint(const char* point, const char* path);
