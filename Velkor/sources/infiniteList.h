// Value lists: infiniteList keeps copies of its values in its own elements; infiniteListWithPtr keeps
// object pointers and owns the objects from the push until they are popped, erased or deleted.
// Values must be copyable and default-constructible (front and back of an empty list give T()).
#pragma once

#include <cstdint>
#include <cstring>

#include "VelkorLog.h"
#include "mylist.h"

template <class T>
class infiniteList {
 public:
  class element_t {
   public:
    element_t(infiniteList* aOwner, const T& aValue) : owner(aOwner), prev(nullptr), next(nullptr), value(aValue) {}
    virtual ~element_t() {}
    infiniteList* owner;
    element_t* prev;
    element_t* next;
    T value;
  };

  class iterator {
   public:
    element_t* pointedElement;

    iterator() : pointedElement(nullptr) {}
    explicit iterator(element_t* aElement) : pointedElement(aElement) {}
    iterator(const iterator&) = default;
    iterator& operator=(const iterator&) = default;
    virtual ~iterator() {}

    // Stepping never leaves the end: walking backwards starts from an iterator on the tail.
    virtual iterator& operator++() { return (*this)++; }
    virtual iterator& operator++(int) {
      if (pointedElement) pointedElement = pointedElement->next;
      return *this;
    }
    virtual iterator& operator--() { return (*this)--; }
    virtual iterator& operator--(int) {
      if (pointedElement) pointedElement = pointedElement->prev;
      return *this;
    }
    virtual T& operator*() const { return pointedElement->value; }
    virtual bool operator==(const iterator& other) const { return pointedElement == other.pointedElement; }
    virtual bool operator!=(const iterator& other) const { return pointedElement != other.pointedElement; }
  };

  class const_iterator {
   public:
    const element_t* pointedElement;

    const_iterator() : pointedElement(nullptr) {}
    explicit const_iterator(const element_t* aElement) : pointedElement(aElement) {}
    const_iterator(const iterator& other) : pointedElement(other.pointedElement) {}
    const_iterator(const const_iterator&) = default;
    const_iterator& operator=(const const_iterator&) = default;
    virtual ~const_iterator() {}

    virtual const_iterator& operator++() { return (*this)++; }
    virtual const_iterator& operator++(int) {
      if (pointedElement) pointedElement = pointedElement->next;
      return *this;
    }
    virtual const_iterator& operator--() { return (*this)--; }
    virtual const_iterator& operator--(int) {
      if (pointedElement) pointedElement = pointedElement->prev;
      return *this;
    }
    virtual const T& operator*() const { return pointedElement->value; }
    virtual bool operator==(const const_iterator& other) const { return pointedElement == other.pointedElement; }
    virtual bool operator!=(const const_iterator& other) const { return pointedElement != other.pointedElement; }
  };

  infiniteList() : _head(nullptr), _tail(nullptr), _count(0) { strcpy(ciName, "?"); }

  infiniteList(const infiniteList& other) : _head(nullptr), _tail(nullptr), _count(0) {
    memcpy(ciName, other.ciName, sizeof(ciName));
    for (const element_t* e = other._head; e; e = e->next) push_back(e->value);
  }

  infiniteList& operator=(const infiniteList& other) {
    if (this == &other) return *this;
    memcpy(ciName, other.ciName, sizeof(ciName));
    clear();
    for (const element_t* e = other._head; e; e = e->next) push_back(e->value);
    return *this;
  }

  iterator begin() { return _head ? iterator(_head) : _end; }
  iterator end() { return _end; }
  const_iterator begin() const { return _head ? const_iterator(_head) : _cend; }
  const_iterator end() const { return _cend; }

  virtual ~infiniteList() { clear(); }

  virtual void clear() {
    element_t* e = _head;
    while (e) {
      element_t* next = e->next;
      delete e;
      e = next;
    }
    _head = _tail = nullptr;
    _count = 0;
  }

  virtual element_t* push_back(T value) {
    element_t* e = new element_t(this, value);
    e->prev = _tail;
    if (_tail)
      _tail->next = e;
    else
      _head = e;
    _tail = e;
    _count++;
    return e;
  }

  virtual element_t* push_front(T value) {
    element_t* e = new element_t(this, value);
    e->next = _head;
    if (_head)
      _head->prev = e;
    else
      _tail = e;
    _head = e;
    _count++;
    return e;
  }

  virtual int pop_back() {
    if (!_tail) return 0;
    unlinkAndDelete(_tail);
    return _count;
  }

  virtual int pop_front() {
    if (!_head) return 0;
    unlinkAndDelete(_head);
    return _count;
  }

  // On an empty list: reported, then a default value.
  virtual T front() {
    element_t* _front = _head;
    VELKOR_ASSERT(_front);
    return _front ? _front->value : T();
  }

  virtual T back() {
    element_t* _back = _tail;
    VELKOR_ASSERT(_back);
    return _back ? _back->value : T();
  }

  virtual int count() { return _count; }

  // Deletes the iterator's element; returns an iterator on the element that followed it.
  // The end iterator of a non-empty list is reported and nothing changes (the result is the end).
  virtual iterator erase(iterator& aiIterator) {
    if (!aiIterator.pointedElement) {
      if (_count != 0) VELKOR_ASSERT(aiIterator.pointedElement);
      return _end;
    }
    element_t* next = aiIterator.pointedElement->next;
    unlinkAndDelete(aiIterator.pointedElement);
    aiIterator.pointedElement = nullptr;
    return next ? iterator(next) : _end;
  }

  // Inserts a copy of value before the iterator's element; returns an iterator on the new element.
  // The end iterator of a non-empty list is reported and the value goes to the tail.
  virtual iterator insert(iterator& aiIterator, T value) {
    element_t* at = aiIterator.pointedElement;
    if (!at) {
      if (_count == 0) return iterator(push_front(value));
      VELKOR_ASSERT(aiIterator.pointedElement);
      return iterator(push_back(value));
    }
    if (at == _head) return iterator(push_front(value));
    element_t* e = new element_t(this, value);
    e->prev = at->prev;
    e->next = at;
    at->prev->next = e;
    at->prev = e;
    _count++;
    return iterator(e);
  }

 protected:
  void unlinkAndDelete(element_t* e) {
    if (e->prev)
      e->prev->next = e->next;
    else
      _head = e->next;
    if (e->next)
      e->next->prev = e->prev;
    else
      _tail = e->prev;
    delete e;
    _count--;
  }

  char ciName[100];
  element_t* _head;
  element_t* _tail;
  int32_t _count;
  iterator _end;
  const_iterator _cend;
};

// A list of object pointers that owns the objects. Popping or erasing hands an object back without
// deleting it; deleteAll and the destructor delete every object still held.
template <class T>
class infiniteListWithPtr {
 public:
  class iterator {
   public:
    typename infiniteList<T*>::iterator it;

    iterator() {}
    explicit iterator(const typename infiniteList<T*>::iterator& aIt) : it(aIt) {}
    iterator(const iterator&) = default;
    iterator& operator=(const iterator&) = default;
    virtual ~iterator() {}

    virtual bool operator!=(const iterator& other) const { return it != other.it; }
    virtual iterator& operator++() {
      ++it;
      return *this;
    }
    virtual iterator& operator++(int) {
      it++;
      return *this;
    }
    virtual T* operator*() const { return *it; }
    virtual bool operator==(const iterator& other) const { return it == other.it; }
  };

  infiniteListWithPtr() {}
  // Two owners of the same objects would delete them twice.
  infiniteListWithPtr(const infiniteListWithPtr&) = delete;
  infiniteListWithPtr& operator=(const infiniteListWithPtr&) = delete;

  virtual ~infiniteListWithPtr() { deleteAll(); }
  virtual void push_front(T* p) { ciList.push_front(p); }
  virtual void push_back(T* p) { ciList.push_back(p); }
  virtual int pop_front() { return ciList.pop_front(); }
  virtual int pop_back() { return ciList.pop_back(); }
  virtual int count() { return ciList.count(); }
  virtual T* front() { return ciList.front(); }
  virtual T* back() { return ciList.back(); }
  virtual void deleteAll() {
    for (typename infiniteList<T*>::iterator i = ciList.begin(); i != ciList.end(); ++i) {
      if (*i) VelkorListDeleteElement(*i);
    }
    ciList.clear();
  }

  iterator begin() { return iterator(ciList.begin()); }
  iterator end() { return iterator(ciList.end()); }

  // Positional editing for owners that keep ordered children: insert before a position (the end
  // appends) and unlink a position without deleting its object; erase returns the following position.
  iterator insert(iterator& aiIterator, T* p) {
    if (!aiIterator.it.pointedElement) {
      return iterator(typename infiniteList<T*>::iterator(ciList.push_back(p)));
    }
    return iterator(ciList.insert(aiIterator.it, p));
  }
  iterator erase(iterator& aiIterator) { return iterator(ciList.erase(aiIterator.it)); }

 private:
  infiniteList<T*> ciList;
};
