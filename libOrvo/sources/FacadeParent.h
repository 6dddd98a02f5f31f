// How facades hold their parents: a copy of a facade shares its parent's heap object instead of
// copying the whole chain up to the sheets (every cell call copies facades several times). A facade
// that hands its parent out through Parent() first takes one of its own, so a caller that changes
// it changes no other facade. A workbook and its facades are used by one thread at a time.
#pragma once

#include "CWorkbook.h"

struct FacadeParent {
  // Another holder of a shared parent.
  template <class T>
  static T* Share(T* apParent) {
    if (apParent) apParent->ciHolders++;
    return apParent;
  }
  template <class T>
  static void Drop(T* apParent) {
    if (apParent && --apParent->ciHolders == 0) delete apParent;
  }
  // The parent of a new facade: the object itself when it already is a shared parent, else a copy.
  template <class T>
  static T* Adopt(T& aParent) {
    if (aParent.ciHolders) return Share(&aParent);
    T* lpCopy = new T(aParent);
    lpCopy->ciHolders = 1;
    return lpCopy;
  }
  // The same from a pointer that may be null.
  template <class T>
  static T* AdoptOrNull(T* apParent) {
    return apParent ? Adopt(*apParent) : nullptr;
  }
  // Replaces a shared parent by a copy of its own before it is handed out.
  template <class T>
  static T* Own(T*& apParent) {
    if (apParent && apParent->ciHolders > 1) {
      T* lpCopy = new T(*apParent);
      lpCopy->ciHolders = 1;
      Drop(apParent);
      apParent = lpCopy;
    }
    return apParent;
  }
  // Assignment of the parent pointer: shares the other's parent, drops its own.
  template <class T>
  static void Assign(T*& apParent, T* apOther) {
    T* lpNew = Share(apOther);
    Drop(apParent);
    apParent = lpNew;
  }
};
