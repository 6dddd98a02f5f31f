// The values of a list, front to back, for comparing a list with what it should hold.
#pragma once

#include <vector>

#include "infiniteList.h"

template <class T>
std::vector<T> Items(infiniteList<T>& list) {
  std::vector<T> out;
  for (typename infiniteList<T>::iterator it = list.begin(); it != list.end(); ++it) out.push_back(*it);
  return out;
}
