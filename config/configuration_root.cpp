/*
 * Assembles server and loader in local pointers and publishes them only after every step has
 * succeeded; the second function recovers the build from a server by its runtime type.
 */
#include "config/configuration_root.h"

HRESULT CreateConfigurationRoot(const ServerSettings* settings, ComPtr<COPCAddressSpaceServer>& root,
                                ComPtr<ConfigurationBuild>* build) {
    // Emptied first, so a failing return below leaves no earlier root in the caller's hands.
    root.Reset();
    if (build != nullptr) build->Reset();

    ComPtr<COPCAddressSpaceServer> server;
    HRESULT hr = MakeComObject(server);
    if (FAILED(hr)) return hr;
    if (settings != nullptr && FAILED(hr = server->Initialize(*settings))) return hr;

    ComPtr<ConfigurationBuild> loader;
    if (FAILED(hr = MakeComObject(loader))) return hr;
    server->SetConfigurationLoader(ComPtr<IConfigurationLoader>(loader.Get()));

    if (build != nullptr) *build = loader;
    root = std::move(server);
    return S_OK;
}

ComPtr<ConfigurationBuild> ConfigurationBuildOf(const COPCAddressSpaceServer& root) {
    const ComPtr<IConfigurationLoader> loader = root.ConfigurationLoader();
    // The cast also yields null for a loader of another class.
    return ComPtr<ConfigurationBuild>(dynamic_cast<ConfigurationBuild*>(loader.Get()));
}
