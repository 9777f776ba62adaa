// The data-item leaf that the configuration build makes: a leaf of the tree that carries the
// definition of its row (the columns, the layout worked out from them, the alarm definitions
// and the device) in the same object. The definition is found as every leaf's is, through the
// definition slot (COPCMemoryNode::Definition, ILeafData::GetDefinition), and answers
// IDataItemDefinition; it shares the leaf's identity and reference count.
//
// Written by the build on the host's starting thread before any reader exists, only read
// afterwards, so the definition takes no lock. A row repeated in the file updates the leaf's
// definition in place.
#pragma once

#include "addrspace/opc_memory_leaf.h"
#include "config/data_item_definition.h"

class DataItemLeaf final : public COPCMemoryLeaf, public DataItemDefinition {
public:
    DataItemLeaf() = default;

    HRESULT QueryInterface(REFIID iid, void** object) override { return COPCMemoryLeaf::QueryInterface(iid, object); }
    ULONG AddRef() override { return COPCMemoryLeaf::AddRef(); }
    ULONG Release() override { return COPCMemoryLeaf::Release(); }
    HRESULT QueryInterfaceFallback(REFIID iid, void** object) override {
        if (object != nullptr && iid == IDataItemDefinition::kIid) {
            *object = static_cast<IDataItemDefinition*>(this);
            AddRef();
            return S_OK;
        }
        return COPCMemoryLeaf::QueryInterfaceFallback(iid, object);
    }

protected:
    IUnknown* OwnDefinition() const noexcept override {
        return static_cast<IDataItemDefinition*>(const_cast<DataItemLeaf*>(this));
    }

private:
    ~DataItemLeaf() override = default;
};
