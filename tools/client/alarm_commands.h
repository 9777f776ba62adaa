// The client's alarm commands: events, conditions and ack, each through the OPC AE interfaces
// (an event server object, one subscription with its sink) exactly as an AE client calls them.
//
// Each command has a server of its own, started for it: its alarm side begins evaluating when
// the AE server object is made, so conditions and ack first wait (bounded) until a value has
// reached every condition they are about, and ack learns the active time and cookie that
// AckCondition asks for from a refresh.
#pragma once

#include "opc/opcda.h"
#include "platform/com/comptr.h"
#include "tools/client/command_support.h"
#include "comclient/in_process_server.h"

namespace client {

int Events(const ClientRequest& request, comclient::InProcessServer& host, const ClientEnvironment& environment,
           Printer& printer);
// `dataServer` lists the address space, whose leaves are the sources of the conditions.
int Conditions(const ClientRequest& request, comclient::InProcessServer& host, const ComPtr<IOPCServer>& dataServer,
               Printer& printer);
int Ack(const ClientRequest& request, comclient::InProcessServer& host, Printer& printer);

}  // namespace client
