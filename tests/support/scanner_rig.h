// The scanning path as the host composes it, for the programs that drive the scanner without a
// host (the scanning integration tests, the scan benchmark): the general and the DA task pool,
// the driver's PlcScanner making its tags through the loaded tree's factory, attached to the
// tree and started; and the host's stop in the host's order (Shutdown while the pools still
// run, then SetHost({}) and Attach(nullptr), the pools last).
#pragma once

#include <memory>

#include "addrspace/address_space_server.h"
#include "driver/plc_scanner.h"
#include "platform/com/comobject.h"
#include "platform/com/comptr.h"
#include "runtime/component_task_pool.h"
#include "runtime/server_settings.h"

namespace test_support {

class ScannerRig {
public:
    ScannerRig() = default;
    ~ScannerRig() { Stop(); }
    ScannerRig(const ScannerRig&) = delete;
    ScannerRig& operator=(const ScannerRig&) = delete;

    // Each step answers S_OK, or what its call answered instead (S_FALSE too) with the step
    // named in FailedStep.

    // The two pools, with as many workers as given.
    HRESULT CreatePools(LONG generalWorkers, LONG daWorkers) {
        HRESULT hr = ComponentTaskPool::Create(generalWorkers, generalPool_);
        if (hr != S_OK) return Failed("the general pool", hr);
        hr = ComponentTaskPool::Create(daWorkers, daPool_);
        return hr != S_OK ? Failed("the DA pool", hr) : S_OK;
    }

    // Makes the scanner, hands its tag factory to `root`, gives it `settings` (as the caller
    // loaded them; they must outlive the rig's Stop) and the pools, attaches it to `root` and
    // lets it take its settings. Scanning starts with Start, or with a DA side that starts it.
    HRESULT Attach(COPCAddressSpaceServer& root, const ServerSettings& settings) {
        HRESULT hr = MakeComObject(scanner_);
        if (hr != S_OK) return Failed("the scanner", hr);
        ComPtr<ITagFactory> factory;
        hr = scanner_->CreateTagFactory(factory);
        if (hr != S_OK) return Failed("the tag factory", hr);
        root.SetTagFactory(factory);
        scanner_->SetHost({&settings, generalPool_.get(), daPool_.get()});
        hr = scanner_->Attach(&root);
        if (hr != S_OK) return Failed("Attach", hr);
        hr = scanner_->LoadSettings();
        return hr != S_OK ? Failed("LoadSettings", hr) : S_OK;
    }
    HRESULT Start() {
        const HRESULT hr = scanner_ ? scanner_->Start() : E_UNEXPECTED;
        return hr != S_OK ? Failed("Start", hr) : S_OK;
    }

    // The host's stop; then the scanner is let go and the pools end. Once is enough: a second
    // call finds nothing left to stop.
    void Stop() {
        if (scanner_) {
            scanner_->Shutdown();
            scanner_->SetHost({});
            scanner_->Attach(nullptr);
            scanner_.Reset();
        }
        daPool_.reset();
        generalPool_.reset();
    }

    // Null before Attach and after Stop.
    const ComPtr<PlcScanner>& Scanner() const { return scanner_; }
    ComponentTaskPool* GeneralPool() const { return generalPool_.get(); }
    ComponentTaskPool* DaPool() const { return daPool_.get(); }
    // The step that failed last ("" when none did), for a test's or a benchmark's message.
    const char* FailedStep() const { return failedStep_; }

private:
    HRESULT Failed(const char* step, HRESULT hr) {
        failedStep_ = step;
        return hr;
    }

    std::unique_ptr<ComponentTaskPool> generalPool_;
    std::unique_ptr<ComponentTaskPool> daPool_;
    ComPtr<PlcScanner> scanner_;
    const char* failedStep_ = "";
};

}  // namespace test_support
