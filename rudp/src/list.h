#pragma once
// Operations on the intrusive circular lists of rudp.h. Records that live in
// a list start with their node, so a node pointer is also a record pointer.

#include "rudp/rudp.h"

namespace rudp_detail {

  inline void list_clear(rudp_list &list) {
    list.sentinel.next = &list.sentinel;
    list.sentinel.previous = &list.sentinel;
  }

  inline rudp_list_node *list_begin(rudp_list &list) {
    return list.sentinel.next;
  }

  inline rudp_list_node *list_end(rudp_list &list) {
    return &list.sentinel;
  }

  inline bool list_empty(const rudp_list &list) {
    return list.sentinel.next == &list.sentinel;
  }

  // Inserts `node` before `position`.
  inline void list_insert(rudp_list_node *position, rudp_list_node *node) {
    node->previous = position->previous;
    node->next = position;
    position->previous->next = node;
    position->previous = node;
  }

  inline rudp_list_node *list_remove(rudp_list_node *node) {
    node->previous->next = node->next;
    node->next->previous = node->previous;
    return node;
  }

  // Moves the run [first, last] in front of `position`.
  inline void list_move(rudp_list_node *position, rudp_list_node *first, rudp_list_node *last) {
    first->previous->next = last->next;
    last->next->previous = first->previous;
    first->previous = position->previous;
    last->next = position;
    first->previous->next = first;
    position->previous = last;
  }

  template <class T>
  T *as(rudp_list_node *node) {
    return reinterpret_cast<T *>(node);
  }

}  // namespace rudp_detail
