#pragma once
// Asking OpenSSH connection masters to exit over their control sockets (see util/ssh_mux.h).
// Safe in a process forked from a threaded one and in the child watchdog program, which is
// built with this header's source file: no allocation, no locks, no program started,
// every wait bounded.
#include <cstddef>

namespace installer_commons::util::ssh_mux {

// The longest control path ssh can listen on: a master binds "<path>.<16 random characters>" first
// and renames it, and a Unix socket's path has 108 bytes with its terminating zero.
inline constexpr std::size_t max_control_path = 108 - 1 - 17;

// How long one master may take to answer before it is given up.
inline constexpr int answer_limit_ms = 2000;

// Asks the master listening on `socket_path` to exit. True when it took the request; false when
// nothing listens there, the peer does not speak the protocol, refuses, or stays silent past the
// limit.
bool ask_master_to_exit(const char* socket_path, int limit_ms = answer_limit_ms);

// Asks the master of every socket in `folder` to exit, then removes the sockets (a master that
// took the request no longer needs its own) and the folder when that leaves it empty. The number
// of masters that took the request; 0 as well when the folder does not exist.
int end_masters_in(const char* folder);

}  // namespace installer_commons::util::ssh_mux
