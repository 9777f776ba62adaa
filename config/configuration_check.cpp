#include "config/configuration_check.h"

#include <new>

#include "config/configuration_root.h"
#include "platform/com/persist.h"

namespace {

// Keeps the lines for the caller instead of writing them to the trace.
class CollectingReport final : public BuildErrorReport {
public:
    explicit CollectingReport(std::vector<std::string>& lines) : lines_(lines) {}
    void WriteLine(std::string_view line) override {
        try {
            lines_.emplace_back(line);
        } catch (const std::bad_alloc&) {
            // A check that runs out of memory still answers with what the load returns.
        }
    }

private:
    std::vector<std::string>& lines_;
};

}  // namespace

ConfigurationCheck CheckConfigurationFile(const std::u16string& fileName) {
    ConfigurationCheck check;
    try {
        ComPtr<COPCAddressSpaceServer> root;
        HRESULT hr = MakeComObject(root);
        ComPtr<ConfigurationBuild> build;
        if (SUCCEEDED(hr)) hr = MakeComObject(build, std::make_unique<CollectingReport>(check.reports));
        if (FAILED(hr)) {
            check.result = hr;
            return check;
        }
        // No tag factory: the leaves are built, but no tag is made, so nothing reaches a PLC.
        root->SetConfigurationLoader(ComPtr<IConfigurationLoader>(build.Get()));
        ComPtr<IPersistFile> file;
        hr = root->QueryInterface(IPersistFile::kIid, file.ReleaseAndGetVoidAddress());
        if (FAILED(hr) || !file) {
            check.result = FAILED(hr) ? hr : E_NOINTERFACE;
            return check;
        }
        check.result = file->Load(fileName.c_str(), 0);
        check.problem = build->LastLoadProblem();
    } catch (const std::bad_alloc&) {
        check.result = E_OUTOFMEMORY;
    }
    return check;
}
