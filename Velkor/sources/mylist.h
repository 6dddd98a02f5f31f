// Doubly linked list of object pointers with an optional maximum size.
// The list stores pointers, never copies. It owns the objects only through its deleting operations
// (deleteAll, deleteAt); every other removal unlinks the element and hands the pointer back.
// The destructor frees nothing: owners empty their lists first.
// Elements of a mylist<char> are texts from the C heap (malloc, strdup): they are released with free.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "VelkorLog.h"

// How the deleting operations of the list templates release one element.
template <class T>
inline void VelkorListDeleteElement(T* element) {
  delete element;
}
template <>
inline void VelkorListDeleteElement<char>(char* element) {
  free(element);
}

template <class T>
class mylist {
 public:
  struct node {
    node* prev;
    T* e;
    node* next;
  };

  class iterator {
   public:
    node* elem;

    iterator() : elem(nullptr) {}
    explicit iterator(node* aNode) : elem(aNode) {}
    iterator(const iterator&) = default;
    iterator& operator=(const iterator&) = default;

    virtual iterator& operator++() {
      VELKOR_ASSERT(elem);
      if (elem) elem = elem->next;
      return *this;
    }
    virtual iterator& operator--() {
      VELKOR_ASSERT(elem);
      if (elem) elem = elem->prev;
      return *this;
    }
    virtual ~iterator() {}
    virtual T* operator*() const { return elem ? elem->e : nullptr; }
    // Both postfix forms move first and return the iterator itself, already moved.
    virtual iterator& operator++(int) { return ++*this; }
    virtual iterator& operator--(int) { return --*this; }
    virtual bool operator==(const iterator& other) const { return elem == other.elem; }
    virtual bool operator!=(const iterator& other) const { return elem != other.elem; }
  };

  explicit mylist(unsigned maxSize = 0) : head(nullptr), tail(nullptr), MAXSIZE(maxSize), currentSize(0) {}

  // Copies the other list's bound and, in order, copyElement() of each of its elements.
  mylist(const mylist& other, T* (*copyElement)(T*))
      : head(nullptr), tail(nullptr), MAXSIZE(other.MAXSIZE), currentSize(0) {
    for (node* n = other.head; n; n = n->next) push_back(copyElement(n->e));
  }

  // A member-wise copy would leave two lists sharing nodes.
  mylist(const mylist&) = delete;
  mylist& operator=(const mylist&) = delete;

  virtual ~mylist() { VELKOR_ASSERT(count() == 0); }

  virtual node* push_front(T* e) {
    checkRoomForInsertion();
    node* n = new node{nullptr, e, head};
    if (head)
      head->prev = n;
    else
      tail = n;
    head = n;
    currentSize++;
    return n;
  }

  virtual T* pop_front() {
    if (!head) return nullptr;
    return unlink(head);
  }

  virtual T* front() { return head ? head->e : nullptr; }

  virtual node* push_back(T* e) {
    checkRoomForInsertion();
    node* n = new node{tail, e, nullptr};
    if (tail)
      tail->next = n;
    else
      head = n;
    tail = n;
    currentSize++;
    return n;
  }

  virtual T* pop_back() {
    if (!tail) return nullptr;
    return unlink(tail);
  }

  virtual T* back() { return tail ? tail->e : nullptr; }

  // Unlinks the first occurrence of e, without deleting it.
  virtual void remove(T* e) {
    for (node* n = head; n; n = n->next) {
      if (n->e == e) {
        unlink(n);
        return;
      }
    }
  }

  virtual bool isEmpty() { return currentSize == 0; }

  virtual bool isFull() {
    if (MAXSIZE == 0) {
      VELKOR_ASSERT_FAILED("0");
      return false;
    }
    return currentSize >= MAXSIZE;
  }

  virtual void deleteAll() {
    while (head) {
      T* e = pop_front();
      if (e) VelkorListDeleteElement(e);
    }
  }

  virtual void removeAll() {
    while (head) pop_front();
  }

  virtual unsigned count() { return currentSize; }

  virtual iterator begin() { return iterator(head); }
  virtual iterator end() { return iterator(); }
  virtual iterator rbegin() { return iterator(tail); }
  virtual iterator rend() { return iterator(); }

  virtual T* at(unsigned index) {
    VELKOR_ASSERT(index < currentSize);
    iterator it = begin();
    for (unsigned i = 0; i < index; i++) {
      // Past the end the walk stops after the iterator's own report: one line, not one per step.
      if (!it.elem) {
        ++it;
        break;
      }
      ++it;
    }
    return *it;
  }

  virtual node* insert_before(iterator it, T* e) {
    VELKOR_ASSERT(it.elem);
    if (!it.elem || it.elem == head) return push_front(e);
    node* n = new node{it.elem->prev, e, it.elem};
    it.elem->prev->next = n;
    it.elem->prev = n;
    currentSize++;
    return n;
  }

  virtual node* insert_after(iterator it, T* e) {
    VELKOR_ASSERT(it.elem);
    if (!it.elem || it.elem == tail) return push_back(e);
    node* n = new node{it.elem, e, it.elem->next};
    it.elem->next->prev = n;
    it.elem->next = n;
    currentSize++;
    return n;
  }

  // Unlinks the node and deletes its element. Returns the node before it, or the new head when the
  // head was removed, or end() when the list became empty.
  virtual iterator deleteAt(iterator it) {
    VELKOR_ASSERT(it.elem);
    if (!it.elem) return end();
    iterator next = neighbourOf(it.elem);
    T* e = unlink(it.elem);
    if (e) VelkorListDeleteElement(e);
    return next;
  }

  // As deleteAt, but the element is kept.
  virtual iterator removeAt(iterator it) {
    VELKOR_ASSERT(it.elem);
    if (!it.elem) return end();
    iterator next = neighbourOf(it.elem);
    unlink(it.elem);
    return next;
  }

 private:
  void checkRoomForInsertion() {
    // Keeping within the bound is the owner's business; an excess is reported and carried out.
    if (MAXSIZE != 0 && currentSize >= MAXSIZE) VELKOR_ASSERT_FAILED("currentSize < MAXSIZE");
  }

  iterator neighbourOf(node* n) { return iterator(n->prev ? n->prev : n->next); }

  T* unlink(node* n) {
    if (n->prev)
      n->prev->next = n->next;
    else
      head = n->next;
    if (n->next)
      n->next->prev = n->prev;
    else
      tail = n->prev;
    T* e = n->e;
    delete n;
    currentSize--;
    return e;
  }

  node* head;
  node* tail;
  uint32_t MAXSIZE;
  uint32_t currentSize;
};
