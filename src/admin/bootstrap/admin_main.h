// The entry of pelmora-admin: ".env", command line, logging, start-up
// checks, the session-pruning task, the listener, and serving until SIGINT,
// after which requests under way finish before the process exits. One
// io_context on the main thread carries every connection; blocking work goes
// to the pools (admin/blocking_pool.h).
#pragma once

namespace pelmora::admin {

// Returns the exit status (0 after a drained SIGINT, 1 after a start-up or
// bind failure); an invalid command line ends the process with status 2.
int admin_main(int argc, const char* const* argv);

}  // namespace pelmora::admin
