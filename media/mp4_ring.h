// Circular doubly-linked lists reached through their first node, whose prev
// is the last (internal to the MP4 library).
#ifndef MEDIA_MP4_RING_H
#define MEDIA_MP4_RING_H

template <class Node>
void mp4_ring_append(Node **list, Node *node) {
  if (*list == nullptr) {
    node->prev = node->next = node;
    *list = node;
    return;
  }
  Node *last = (*list)->prev;
  node->prev = last;
  node->next = *list;
  last->next = node;
  (*list)->prev = node;
}

#endif  // MEDIA_MP4_RING_H
