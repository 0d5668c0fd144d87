// Whether any network connection is up (not whether the internet is
// reachable): the system's reachability when it knows, else any interface
// other than loopback that is up and running with an address.
#ifndef SHELL_NETWORK_CHECK_H
#define SHELL_NETWORK_CHECK_H

bool IsNetworkAlive();

#endif  // SHELL_NETWORK_CHECK_H
