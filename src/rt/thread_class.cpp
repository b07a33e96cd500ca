/*
 * Switches the calling thread between Linux scheduling policies and reads back its current one; a
 * refused call shows only in the returned bool.
 */
#include "rt/thread_class.h"

#include <pthread.h>
#include <sched.h>

namespace rt {

bool enter_batch_class()
{
    sched_param param {};
    // Batch and normal threads accept no other static priority.
    param.sched_priority = 0;
    return pthread_setschedparam(pthread_self(), SCHED_BATCH, &param) == 0;
}

bool enter_normal_class()
{
    sched_param param {};
    param.sched_priority = 0;
    return pthread_setschedparam(pthread_self(), SCHED_OTHER, &param) == 0;
}

bool in_batch_class()
{
    int policy = 0;
    sched_param param {};
    return pthread_getschedparam(pthread_self(), &policy, &param) == 0 && policy == SCHED_BATCH;
}

} // namespace rt
