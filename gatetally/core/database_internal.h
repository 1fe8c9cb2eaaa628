// The pieces of the database's connection that its files share: the
// environment's settings of the network's limits. Only the database's own
// sources include it.
#pragma once

namespace gatetally::database_internal {

// Whether the environment variable `name` is set and not empty.
bool environment_set(const char *name);

// The seconds of GATETALLY_NETWORK_TIMEOUT, else kNetworkTimeoutSeconds.
int network_timeout_seconds();

}  // namespace gatetally::database_internal
