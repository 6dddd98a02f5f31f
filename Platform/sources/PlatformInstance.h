// Named mutexes that say whether a program of the same name already runs for this user: a lock on a
// file in the user's runtime directory, which the kernel releases when its holder ends, however it
// ends.
#pragma once

class CNamedMutex {
 public:
  // Creates the mutex aName (for example "Local\Manager") or opens the one that exists: the first
  // holder owns it, and for every later one *aAlreadyExists is true until the first is closed or its
  // process has ended (a second opener in the same process counts too). Null when no lock file can
  // be made; *aAlreadyExists is then false.
  static CNamedMutex* Create(const char* aName, bool* aAlreadyExists);
  // Closes the handle (and releases the mutex when this handle owns it).
  void Close();

  // The directory that holds the lock files: $XDG_RUNTIME_DIR when it is a private directory of
  // this user, else a private directory of this user under /tmp; "" when neither can be had.
  static bool GetRuntimeDirectory(char* aOut, unsigned aSize);

 private:
  explicit CNamedMutex(int aFd) : ciFd(aFd) {}
  ~CNamedMutex() = default;
  int ciFd;
};
