// The configuration root as the host makes it: an address-space server whose configuration
// loader is the build, so that IPersistFile::Load on the server reads the file into it.
#pragma once

#include "addrspace/address_space_server.h"
#include "config/config_build.h"
#include "runtime/server_settings.h"

// Makes the server, initialises it from `settings` (when given) and hands it a new build as
// its loader. `build`, when given, receives the build too (its lookups serve the layers
// above). E_OUTOFMEMORY, or the server's own failure.
HRESULT CreateConfigurationRoot(const ServerSettings* settings, ComPtr<COPCAddressSpaceServer>& root,
                                ComPtr<ConfigurationBuild>* build = nullptr);

// The build behind a root made by CreateConfigurationRoot; null for a root without one.
ComPtr<ConfigurationBuild> ConfigurationBuildOf(const COPCAddressSpaceServer& root);
