/*
 * Chooses between two tag factories for each leaf and passes the request on unchanged. The choice
 * rests only on whether the leaf carries a definition, so a definition must be attached before the
 * leaf's tag is requested.
 */
#include "host/program_tag_factory.h"

#include "platform/com/comobject.h"
#include "tagcache/tag_factory.h"

namespace {

class CProgramTagFactory final : public ComObject<CProgramTagFactory, ITagFactory> {
public:
    // Held by the address-space server, which others keep alive.
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    CProgramTagFactory(ComPtr<ITagFactory> driverFactory, ComPtr<ITagFactory> plainFactory)
        : driverFactory_(std::move(driverFactory)), plainFactory_(std::move(plainFactory)) {}

    HRESULT CreateTagForLeaf(const TagCreationRequest& request, IUnknown** tag) override {
        // The leaf is read to make the choice, so a request without one is refused before either
        // factory sees it.
        if (request.leaf == nullptr) return E_INVALIDARG;
        // The build puts a definition on every data item it makes; leaves made otherwise have
        // none.
        ITagFactory& chosen = request.leaf->Definition() ? *driverFactory_ : *plainFactory_;
        return chosen.CreateTagForLeaf(request, tag);
    }

private:
    const ComPtr<ITagFactory> driverFactory_;
    const ComPtr<ITagFactory> plainFactory_;
};

}  // namespace

HRESULT CreateProgramTagFactory(ComPtr<ITagFactory> driverFactory, ComPtr<ITagFactory>& factory) {
    factory.Reset();
    // This check lets CreateTagForLeaf use driverFactory_ without testing it; the member is const
    // and cannot become empty later.
    if (!driverFactory) return E_INVALIDARG;
    ComPtr<CTagFactory> plain;
    HRESULT hr = MakeComObject(plain);
    if (FAILED(hr)) return hr;
    ComPtr<CProgramTagFactory> made;
    // The driver's factory is moved in, while the plain one gets a second reference that outlives
    // the local `plain`.
    hr = MakeComObject(made, std::move(driverFactory), ComPtr<ITagFactory>(plain.Get()));
    if (FAILED(hr)) return hr;
    factory = ComPtr<ITagFactory>(made.Get());
    return S_OK;
}
