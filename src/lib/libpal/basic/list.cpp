// Circular doubly linked list links; the head belongs to the owner and an
// empty list's head points to itself both ways.
#include "basic/pl_basic.h"

void pl_list_init(pl_list *head)
{
    head->next = head;
    head->prev = head;
}

void pl_list_add_tail(pl_list *head, pl_list *link)
{
    link->prev = head->prev;
    link->next = head;
    head->prev->next = link;
    head->prev = link;
}

void pl_list_add_head(pl_list *head, pl_list *link)
{
    link->next = head->next;
    link->prev = head;
    head->next->prev = link;
    head->next = link;
}

void pl_list_del(pl_list *link)
{
    link->prev->next = link->next;
    link->next->prev = link->prev;
}
