// The signal state the program sets up for itself at start, before any
// thread or child exists.
#pragma once

namespace kryvane::platform {

// Linux: SIGPIPE is ignored for the whole process, so a write to a closed
// pipe (a console piped into a program that has ended) is the error EPIPE,
// which every writer handles, instead of the process's end. SIGCHLD gets its
// default action back, without SA_NOCLDWAIT: a parent that ignored it
// passes that on through exec, and the kernel would then reap the children
// itself and their exit statuses would be lost. Children get the default
// actions again when they start (platform/process.h). Windows: nothing to
// do.
void setUpProcessSignals();

}  // namespace kryvane::platform
