// Small helpers shared by the library's sources (internal).
#pragma once

#include <cstdlib>
#include <cstring>

#include "CXmlNode.h"

// A heap copy that the library frees with free(); null for null.
inline char* QoXmlStrdup(const char* text) { return text ? strdup(text) : nullptr; }

// Byte comparison that ignores the case of ASCII letters only.
inline bool QoXmlEqualsIgnoreCase(const char* a, const char* b) {
  if (!a || !b) return a == b;
  for (;; a++, b++) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
    if (!x) return true;
  }
}

inline bool QoXmlEquals(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return strcmp(a, b) == 0;
}

// Takes the element holding node out of list (without deleting it); false when it is not there.
template <class T>
bool QoXmlListUnlink(infiniteListWithPtr<T>* list, T* node) {
  for (auto it = list->begin(); it != list->end(); it++) {
    if (*it == node) {
      list->erase(it);
      return true;
    }
  }
  return false;
}

// The first link of a list (null for a null or empty list): walks that visit many nodes follow the
// links themselves.
template <class T>
typename infiniteList<T*>::element_t* QoXmlHead(infiniteListWithPtr<T>* list) {
  return list ? list->begin().it.pointedElement : nullptr;
}
