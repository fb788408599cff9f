/* BSD intrusive lists (from the C library) plus the iteration forms glibc leaves out. */
#ifndef SPDK_QUEUE_H
#define SPDK_QUEUE_H

#include <sys/queue.h>

#ifndef TAILQ_FOREACH_SAFE
/* Adds list walks that survive removal of the current element, and a lookup of the last element of
   an STAILQ, each defined only if the system header lacks it. The walks save the next element in
   tvar before the body runs, so the body may unlink or free var, but not the element in tvar. The
   ", 1" keeps the condition true when the next element is NULL; otherwise the last element would
   be skipped. */
#define TAILQ_FOREACH_SAFE(var, head, field, tvar)                                                            \
    for ((var) = TAILQ_FIRST((head)); (var) && ((tvar) = TAILQ_NEXT((var), field), 1); (var) = (tvar))
#endif

#ifndef TAILQ_FOREACH_REVERSE_SAFE
/* headname is the struct tag of the list head, which TAILQ_LAST and TAILQ_PREV need to step
   backwards. */
#define TAILQ_FOREACH_REVERSE_SAFE(var, head, headname, field, tvar)                                          \
    for ((var) = TAILQ_LAST((head), headname); (var) && ((tvar) = TAILQ_PREV((var), headname, field), 1);     \
         (var) = (tvar))
#endif

#ifndef STAILQ_FOREACH_SAFE
#define STAILQ_FOREACH_SAFE(var, head, field, tvar)                                                           \
    for ((var) = STAILQ_FIRST((head)); (var) && ((tvar) = STAILQ_NEXT((var), field), 1); (var) = (tvar))
#endif

#ifndef LIST_FOREACH_SAFE
#define LIST_FOREACH_SAFE(var, head, field, tvar)                                                             \
    for ((var) = LIST_FIRST((head)); (var) && ((tvar) = LIST_NEXT((var), field), 1); (var) = (tvar))
#endif

#ifndef SLIST_FOREACH_SAFE
#define SLIST_FOREACH_SAFE(var, head, field, tvar)                                                            \
    for ((var) = SLIST_FIRST((head)); (var) && ((tvar) = SLIST_NEXT((var), field), 1); (var) = (tvar))
#endif

#ifndef STAILQ_LAST
/* stqh_last holds the address of the last element's link, so subtracting the field offset gives
   the element. In an empty list it points into the head itself, hence the test first. */
#define STAILQ_LAST(head, type, field)                                                                        \
    (STAILQ_EMPTY((head)) ? NULL                                                                              \
                          : (struct type *)(void *)((char *)((head)->stqh_last) - offsetof(struct type, field)))
#endif

#endif
