// SPDX-License-Identifier: MIT
// The circular, doubly linked lists of the records (transports, sessions, workers): a head that
// holds no record, and a next and a previous pointer in every record. The caller holds the lock
// that guards the list.
#pragma once

// Links node in right after where (after the head: at the front).
template <class Node>
void listLinkAfter(Node* where, Node* node) {
  node->next = where->next;
  node->previous = where;
  where->next->previous = node;
  where->next = node;
}

// Links node in right before where (before the head: at the end).
template <class Node>
void listLinkBefore(Node* where, Node* node) {
  listLinkAfter(where->previous, node);
}

// Takes node out of its list; its links are null afterwards.
template <class Node>
void listUnlink(Node* node) {
  node->previous->next = node->next;
  node->next->previous = node->previous;
  node->next = node->previous = nullptr;
}
