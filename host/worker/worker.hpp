// The desktop-session worker: `qz-host --linux-session-worker`, started by the root supervisor
// inside one desktop session with two inherited Unix stream sockets (control and media). It reads
// its assignment from the environment, takes exactly one Configure or ConfigureGroup, serves that
// one capture epoch and reports why it stopped. Nothing is written on the control socket before
// the first command has been accepted.
#pragma once

#include <cstdint>

#include "host/worker/session.hpp"

namespace qz_host::linux::linux_session_worker {

// The whole worker; throws what main prints. Ends the process at the latest about 520 ms after
// its result is known.
void run();
// The first command and the capture session over two taken descriptors.
void serve(int control_fd, int media_fd, int signal_fd, const WorkerAssignment& assignment, const WorkerEnv& env);

// The assignment the environment names (QZ_LINUX_ROUTE, QZ_LINUX_SESSION_KIND, DISPLAY and
// XAUTHORITY) with the effective uid.
WorkerAssignment assignment_from_environment();

}  // namespace qz_host::linux::linux_session_worker
