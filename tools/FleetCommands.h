// The commands of zuv-settings on a fleet's etcd cluster (--etcd): get,
// set, unset, list and watch, through EtcdSettings and EtcdWatcher.
#ifndef ZUV_SETTINGS_TOOLS_FLEETCOMMANDS_H
#define ZUV_SETTINGS_TOOLS_FLEETCOMMANDS_H

#include "CommandLine.h"

namespace ZUV {
namespace Settings {
namespace Tool {

// Runs a command whose operands ParseCommandLine has checked; returns the
// exit status. Expects SIGINT, SIGTERM and SIGHUP to be blocked in every
// thread (watch waits for them).
int RunFleetCommand(const Invocation& invocation);

}  // namespace Tool
}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_TOOLS_FLEETCOMMANDS_H
