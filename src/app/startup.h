// The executable's entry point: reads the command line, then either runs one
// client mode and ends, or starts the server (structured logger, container
// daemon connection, store, scan scheduler, the two listeners) and never
// returns.
//
// Exit statuses: 0 after the help text or a successful client mode; 1 for a
// failed client mode, a missing database argument or an unreadable "lxdbr0";
// 2 for a command-line error, a failed start-up transaction or settings read,
// and a listener that cannot open or stops serving.
//
// Runs on the main thread; every process-wide value (debug flag, scan
// interval, session idle timeout, administration key, adapters) is written
// before the scheduler and the listeners start.
#pragma once

namespace vo {

int Main(int argc, char** argv);

}  // namespace vo
