// Job control's part in a task's exit.
#pragma once

#include "core/task.h"

// Whether `child` has in `parent` someone outside its group who could continue it.
inline bool is_job_of(const task_record& child, const task_record& parent)
{
    return child.pgrp != parent.pgrp && child.session == parent.session;
}

// Nobody would ever continue the stopped members of an orphaned group, so it is hung up on.
void hang_up_if_orphaned(pid_t group);
