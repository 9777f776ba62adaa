// A client's arguments are outside input: every method of the server, its browser, its groups
// and their enumerator is called with each pointer it needs missing, with enumeration values
// and interface identifiers out of range, and with item definitions that name nothing. Each
// call must come back with a failure code (or, where the standard allows the argument, a
// result), never crash or touch memory it was not given; the address sanitizer watches.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/opcda/da_fixture.h"

using namespace da_test;

namespace {

// A well-formed identifier that the calls below treat as belonging to no interface. Requesting it
// has to fail, and the output pointer passed along with it has to stay null, which two of the
// tests check after their whole table has run.
constexpr IID kUnknownIid = MakeGuid("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");

// One row of a test's table. The call is stored as a closure, not run where it is written, so Run
// can put the row's name on the trace before it starts and a failure inside it can be told apart
// from its neighbours.
struct HostileCall {
    const char* name;
    std::function<HRESULT()> call;
    bool mustFail = true;  // false: the standard allows the argument; only no crash is asked
};

// Each test gets its own server, with one group named Hostile that holds one valid item. That
// leaves a live handle and a working enumerator to pair with a bad argument, so a call can be
// refused for that argument and not because the group is empty. The members are built in the order
// they are declared and destroyed in reverse, so the enumerator and the group go before the
// server, and the environment goes last.
class HostileArguments : public ::testing::Test {
protected:
    HostileArguments() {
        // The browser is a second interface of the same server object, so it is obtained by a
        // query through IUnknown and not created. The result is not checked here; the test that
        // uses browse_ asserts it first.
        ComPtr<IUnknown> unknown(server_);
        unknown.As(browse_);
        AddedItems added = AddItems(*group_.items, {kCounter});
        // The handle is copied out because added is local to the constructor, while the item
        // itself stays in the group for the whole test.
        handle_ = added.Handle(0);
        // This has to come after the item is added: an empty group answers S_FALSE with a null
        // enumerator, and the enumerator test would stop at its first assertion.
        group_.items->CreateEnumerator(IEnumOPCItemAttributes::kIid,
                                       reinterpret_cast<IUnknown**>(enumerator_.ReleaseAndGetAddressOf()));
    }

    // Runs the rows in order. The check is an EXPECT, so one accepted bad argument is reported and
    // the remaining rows still run. The rows share output variables captured by reference, so a
    // row that succeeds must release what it received and set the variable back to null before the
    // next one starts.
    void Run(const std::vector<HostileCall>& calls) {
        for (const HostileCall& entry : calls) {
            SCOPED_TRACE(entry.name);
            const HRESULT hr = entry.call();
            // FAILED looks at the sign bit, so S_FALSE, which is 1, counts as success and would be
            // reported here. Calls that report refusals item by item therefore go through
            // itemErrors in the group test, which turns them into one failure code. For a row with
            // mustFail false the code is ignored, and reaching the next row is the whole test.
            if (entry.mustFail) {
                EXPECT_TRUE(FAILED(hr)) << entry.name << " gave " << std::hex << hr;
            }
        }
    }

    DAEnvironment environment_;
    ComPtr<IOPCServer> server_ = environment_.MakeServer();
    ComPtr<IOPCBrowseServerAddressSpace> browse_;
    // The name matters: the GetGroupByName rows look up this group, so that the missing pointer or
    // the unknown interface is what is wrong and not the name.
    TestGroup group_ = AddGroup(*server_, u"Hostile", 1000);
    OPCHANDLE handle_ = 0;
    ComPtr<IEnumOPCItemAttributes> enumerator_;
};

TEST_F(HostileArguments, TheServerAndItsBrowserRefuseMissingPointersAndValuesOutOfRange) {
    // The rows dereference browse_ without checking it, so the test ends here if the query in the
    // constructor gave nothing.
    ASSERT_TRUE(browse_);
    IUnknown* group = nullptr;
    OPCHANDLE serverGroup = 0;
    DWORD revised = 0;
    // AddGroup takes the deadband by pointer, so the bad value needs a variable of its own. A
    // percent deadband runs from 0 to 100, which puts -5 below the range.
    float badDeadband = -5.0f;
    LPWSTR text = nullptr;
    IEnumString* strings = nullptr;
    IUnknown* enumerator = nullptr;
    // Declared outside the table so that the characters outlive the call that receives c_str().
    const std::u16string longName(100000, u'G');
    Run({
        {"AddGroup without the group's pointer",
         [&] { return server_->AddGroup(u"A", TRUE, 100, 1, nullptr, nullptr, 0, &serverGroup, &revised,
                                        IOPCItemMgt::kIid, nullptr); }},
        {"AddGroup without the server handle's place",
         [&] { return server_->AddGroup(u"B", TRUE, 100, 1, nullptr, nullptr, 0, nullptr, &revised,
                                        IOPCItemMgt::kIid, &group); }},
        {"AddGroup without the revised rate's place",
         [&] {
             const HRESULT hr = server_->AddGroup(u"C", TRUE, 100, 1, nullptr, nullptr, 0, &serverGroup, nullptr,
                                                  IOPCItemMgt::kIid, &group);
             // The standard allows this call to succeed, and then there is a new group to take
             // down. The client's reference is released first, the variable is set to null for the
             // check at the end, and the group is removed by its server handle, so group C does
             // not remain in the server for the later rows.
             if (SUCCEEDED(hr)) group->Release(), group = nullptr, server_->RemoveGroup(serverGroup, TRUE);
             return hr;
         },
         false},  // an optional output
        {"AddGroup with a negative deadband",
         [&] { return server_->AddGroup(u"D", TRUE, 100, 1, nullptr, &badDeadband, 0, &serverGroup, &revised,
                                        IOPCItemMgt::kIid, &group); }},
        {"AddGroup asking for an interface groups lack",
         [&] { return server_->AddGroup(u"E", TRUE, 100, 1, nullptr, nullptr, 0, &serverGroup, &revised,
                                        kUnknownIid, &group); }},
        {"AddGroup with a name of 100 000 characters",
         [&] {
             const HRESULT hr = server_->AddGroup(longName.c_str(), TRUE, 100, 1, nullptr, nullptr, 0, &serverGroup,
                                                  &revised, IOPCItemMgt::kIid, &group);
             // Either outcome is accepted for the long name, so the cleanup depends on the code
             // returned. After a refusal there is no reference to release and no valid server
             // handle to remove.
             if (SUCCEEDED(hr)) {
                 group->Release();
                 group = nullptr;
                 server_->RemoveGroup(serverGroup, TRUE);
             }
             return hr;
         },
         false},
        {"GetErrorString without the text's place", [&] { return server_->GetErrorString(E_FAIL, 0, nullptr); }},
        {"GetGroupByName without a name", [&] { return server_->GetGroupByName(nullptr, IOPCItemMgt::kIid, &group); }},
        {"GetGroupByName without the group's place",
         [&] { return server_->GetGroupByName(u"Hostile", IOPCItemMgt::kIid, nullptr); }},
        {"GetGroupByName asking for an interface groups lack",
         [&] { return server_->GetGroupByName(u"Hostile", kUnknownIid, &group); }},
        {"RemoveGroup of a handle never given", [&] { return server_->RemoveGroup(0xFFFFFFF0, TRUE); }},
        {"RemoveGroup of handle 0", [&] { return server_->RemoveGroup(0, FALSE); }},
        {"CreateGroupEnumerator with scope 99",
         [&] { return server_->CreateGroupEnumerator(static_cast<OPCENUMSCOPE>(99), IEnumString::kIid, &enumerator); }},
        {"CreateGroupEnumerator without the enumerator's place",
         [&] { return server_->CreateGroupEnumerator(OPC_ENUM_ALL, IEnumString::kIid, nullptr); }},
        {"CreateGroupEnumerator asking for an unknown interface",
         [&] { return server_->CreateGroupEnumerator(OPC_ENUM_ALL, kUnknownIid, &enumerator); }},
        {"ChangeBrowsePosition in direction 7",
         [&] { return browse_->ChangeBrowsePosition(static_cast<OPCBROWSEDIRECTION>(7), u"Sim"); }},
        {"ChangeBrowsePosition down without a name",
         [&] { return browse_->ChangeBrowsePosition(OPC_BROWSE_DOWN, nullptr); }},
        {"ChangeBrowsePosition down into a leaf",
         [&] { return browse_->ChangeBrowsePosition(OPC_BROWSE_DOWN, u"Sim.Counter"); }},
        {"ChangeBrowsePosition to a name of nothing",
         [&] { return browse_->ChangeBrowsePosition(OPC_BROWSE_TO, u"No.Such.Branch"); }},
        {"ChangeBrowsePosition to without a name", [&] { return browse_->ChangeBrowsePosition(OPC_BROWSE_TO, nullptr); },
         false},
        {"BrowseOPCItemIDs with filter type 9",
         [&] { return browse_->BrowseOPCItemIDs(static_cast<OPCBROWSETYPE>(9), u"", VT_EMPTY, 0, &strings); }},
        {"BrowseOPCItemIDs without the enumerator's place",
         [&] { return browse_->BrowseOPCItemIDs(OPC_FLAT, u"", VT_EMPTY, 0, nullptr); }},
        {"BrowseOPCItemIDs without a filter",
         [&] {
             const HRESULT hr = browse_->BrowseOPCItemIDs(OPC_FLAT, nullptr, VT_EMPTY, 0, &strings);
             // The pointer is tested and not the code, so an enumerator is released whichever
             // success code came with it. Setting it to null keeps a later row from starting with
             // a released pointer.
             if (strings != nullptr) strings->Release(), strings = nullptr;
             return hr;
         },
         false},
        {"GetItemID without a name",  // the current position's identifier, as for an empty name
         [&] {
             const HRESULT hr = browse_->GetItemID(nullptr, &text);
             // CoTaskMemFree accepts null, so this line serves a refusal as well as a success. The
             // text is set to null afterwards because the end of the test frees the same variable
             // once more.
             CoTaskMemFree(text);
             text = nullptr;
             return hr;
         },
         false},
        {"GetItemID without the identifier's place",
         [&] { return browse_->GetItemID(const_cast<LPWSTR>(u"Counter"), nullptr); }},
        {"BrowseAccessPaths without an item", [&] { return browse_->BrowseAccessPaths(nullptr, &strings); }},
        {"BrowseAccessPaths without the enumerator's place",
         [&] { return browse_->BrowseAccessPaths(kCounter, nullptr); }},
    });
    // The rows that may succeed have put group back to null, so a value here means that a refused
    // call left an interface pointer behind. A client that sees a failure does not release such a
    // pointer, and the reference would leak.
    EXPECT_EQ(group, nullptr);
    EXPECT_EQ(enumerator, nullptr);
    CoTaskMemFree(text);
}

TEST_F(HostileArguments, AGroupRefusesMissingPointersAndItemsThatNameNothing) {
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    OPCITEMSTATE* states = nullptr;
    DWORD cancelId = 0;
    IUnknown* unknown = nullptr;
    // Value initialisation zeroes the structure, so szItemID is a null pointer and not an empty
    // string.
    OPCITEMDEF definition{};  // no identifier at all
    definition.hClient = 5;
    OPCITEMDEF typed{};
    // The field is a non-const LPWSTR although the text is input, hence the cast. The identifier
    // is valid, which leaves the requested type as the fault in this definition.
    typed.szItemID = const_cast<LPWSTR>(kCounter);
    typed.vtRequestedDataType = 0x7FFF;  // no type at all
    // The first handle is live and the other two were not issued. Rows that need a good handle
    // pass handles with a count of 1; rows about unknown handles pass handles + 1 with a count of
    // 2, which covers 0 and 0xFFFFFFFF. The one RemoveItems row that names the live handle lacks
    // the errors' place and must be refused, so later rows can go on using it.
    OPCHANDLE handles[] = {handle_, 0, 0xFFFFFFFF};
    OPCHANDLE clients[] = {1, 2, 3};
    // The SetDatatypes row about a bad type passes types + 1 with a count of 1, so the call sees
    // just the middle entry.
    VARTYPE types[] = {VT_R8, 0x7FFF, VT_I4};
    VARIANT values[3];
    // Initialised before the tags are set, so every variant starts as VT_EMPTY. None of the three
    // comes to own memory, which is why the test ends without a VariantClear on them.
    for (VARIANT& value : values) VariantInit(&value);
    values[0].vt = 0x7FFF;  // a tag no variant has
    values[1].vt = VT_BSTR;
    values[1].bstrVal = nullptr;  // the empty string, as a null BSTR is
    // A well-formed value, for rows where something other than the value is at fault: values + 2
    // goes with the missing cancel identifier, and values + 1 supplies the null text and this
    // number for the two unknown handles.
    values[2].vt = VT_I4;
    values[2].lVal = 1;
    // Frees what a call that succeeded handed out, so the sanitizer sees no leak.
    const auto freeOutputs = [&](DWORD count) {
        if (results != nullptr) {
            // The blobs are freed before the array that holds their pointers. The count has to be
            // the one given to the call, because the arrays have that many entries and carry no
            // length of their own.
            for (DWORD i = 0; i < count; ++i) CoTaskMemFree(results[i].pBlob);
            CoTaskMemFree(results);
            results = nullptr;
        }
        if (states != nullptr) {
            // A value may own a string or an array, so it is cleared before its memory goes. This
            // also runs over the entries of refused items, which relies on the server leaving a
            // valid, empty variant there.
            for (DWORD i = 0; i < count; ++i) VariantClear(&states[i].vDataValue);
            CoTaskMemFree(states);
            states = nullptr;
        }
        CoTaskMemFree(errors);
        errors = nullptr;
    };
    // Turns a call with errors per item into the single code that Run judges. The call is
    // evaluated as the argument, so by the time the body runs, errors and the other outputs,
    // captured by reference, are already filled. A call refused as a whole counts as failed
    // without a look at the array.
    const auto itemErrors = [&](HRESULT hr, DWORD count) {
        // The call as a whole may succeed with S_FALSE; then every item it names must have failed.
        bool allFailed = FAILED(hr);
        if (SUCCEEDED(hr) && errors != nullptr) {
            // For RemoveItems with two unknown handles, S_FALSE and two failing entries give true,
            // so Run receives E_FAIL and is content. If one entry were S_OK, or the whole call
            // returned S_OK, the result would be S_OK and the row would be reported. A success
            // without an errors array is reported too, since allFailed then stays false.
            allFailed = hr == S_FALSE;
            for (DWORD i = 0; i < count; ++i) allFailed = allFailed && FAILED(errors[i]);
        }
        // Freed after the errors have been read and before the next row reuses the same variables.
        freeOutputs(count);
        return allFailed ? E_FAIL : S_OK;
    };
    Run({
        {"AddItems of a definition without identifier",
         [&] { return itemErrors(group_.items->AddItems(1, &definition, &results, &errors), 1); }},
        {"AddItems asking for a type no variant has",
         [&] { return itemErrors(group_.items->AddItems(1, &typed, &results, &errors), 1); }},
        {"AddItems without the results' place", [&] { return group_.items->AddItems(1, &typed, nullptr, &errors); }},
        {"AddItems without the errors' place", [&] { return group_.items->AddItems(1, &typed, &results, nullptr); }},
        {"ValidateItems without definitions",
         [&] { return group_.items->ValidateItems(1, nullptr, FALSE, &results, &errors); }},
        {"ValidateItems of a definition without identifier",
         [&] { return itemErrors(group_.items->ValidateItems(1, &definition, TRUE, &results, &errors), 1); }},
        {"ValidateItems without the errors' place",
         [&] { return group_.items->ValidateItems(1, &typed, FALSE, &results, nullptr); }},
        {"RemoveItems without handles", [&] { return group_.items->RemoveItems(1, nullptr, &errors); }},
        {"RemoveItems of handles never given",
         [&] { return itemErrors(group_.items->RemoveItems(2, handles + 1, &errors), 2); }},
        {"RemoveItems without the errors' place", [&] { return group_.items->RemoveItems(1, handles, nullptr); }},
        {"SetActiveState without handles", [&] { return group_.items->SetActiveState(1, nullptr, TRUE, &errors); }},
        {"SetActiveState of handles never given",
         [&] { return itemErrors(group_.items->SetActiveState(2, handles + 1, FALSE, &errors), 2); }},
        {"SetClientHandles without the client handles",
         [&] { return group_.items->SetClientHandles(1, handles, nullptr, &errors); }},
        {"SetClientHandles without the errors' place",
         [&] { return group_.items->SetClientHandles(1, handles, clients, nullptr); }},
        {"SetDatatypes without the types", [&] { return group_.items->SetDatatypes(1, handles, nullptr, &errors); }},
        {"SetDatatypes to a type no variant has",
         [&] { return itemErrors(group_.items->SetDatatypes(1, handles, types + 1, &errors), 1); }},
        {"CreateEnumerator of an unknown interface",
         [&] { return group_.items->CreateEnumerator(kUnknownIid, &unknown); }},
        {"CreateEnumerator without the enumerator's place",
         [&] { return group_.items->CreateEnumerator(IEnumOPCItemAttributes::kIid, nullptr); }},
        {"GetState without any place",  // every output is filled only where given
         [&] { return group_.state->GetState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
         false},
        {"SetName without a name", [&] { return group_.state->SetName(nullptr); }},
        {"CloneGroup asking for an unknown interface",
         [&] { return group_.state->CloneGroup(u"Copy1", kUnknownIid, &unknown); }},
        {"CloneGroup without the group's place",
         [&] { return group_.state->CloneGroup(u"Copy2", IOPCItemMgt::kIid, nullptr); }},
        {"sync Read from source 9",
         [&] { return group_.sync->Read(static_cast<OPCDATASOURCE>(9), 1, handles, &states, &errors); }},
        {"sync Read without handles", [&] { return group_.sync->Read(OPC_DS_CACHE, 1, nullptr, &states, &errors); }},
        {"sync Read without the states' place",
         [&] { return group_.sync->Read(OPC_DS_CACHE, 1, handles, nullptr, &errors); }},
        {"sync Read without the errors' place",
         [&] { return group_.sync->Read(OPC_DS_CACHE, 1, handles, &states, nullptr); }},
        {"sync Read of handles never given",
         [&] { return itemErrors(group_.sync->Read(OPC_DS_DEVICE, 2, handles + 1, &states, &errors), 2); }},
        {"sync Write without values", [&] { return group_.sync->Write(1, handles, nullptr, &errors); }},
        {"sync Write without the errors' place", [&] { return group_.sync->Write(1, handles, values, nullptr); }},
        {"sync Write of a variant with no type",
         [&] { return itemErrors(group_.sync->Write(1, handles, values, &errors), 1); }},
        {"sync Write of a null text", [&] {
             const HRESULT hr = group_.sync->Write(1, handles, values + 1, &errors);
             // The write may be accepted or refused. Here it can have produced just the errors
             // array, and freeOutputs skips the pointers that are null.
             freeOutputs(1);
             return hr;
         },
         false},
        {"async Read without handles", [&] { return group_.async->Read(1, nullptr, 1, &cancelId, &errors); }},
        {"async Read without the cancel identifier's place",
         [&] { return group_.async->Read(1, handles, 1, nullptr, &errors); }},
        {"async Read without the errors' place",
         [&] { return group_.async->Read(1, handles, 1, &cancelId, nullptr); }},
        {"async Write without values",
         [&] { return group_.async->Write(1, handles, nullptr, 2, &cancelId, &errors); }},
        {"async Write without the cancel identifier's place",
         [&] { return group_.async->Write(1, handles, values + 2, 2, nullptr, &errors); }},
        {"async Write of handles never given",
         [&] { return itemErrors(group_.async->Write(2, handles + 1, values + 1, 2, &cancelId, &errors), 2); }},
        {"Refresh2 without the cancel identifier's place",
         [&] { return group_.async->Refresh2(OPC_DS_CACHE, 3, nullptr); }},
        {"Refresh2 from source 0", [&] { return group_.async->Refresh2(static_cast<OPCDATASOURCE>(0), 3, &cancelId); }},
        {"Cancel2 of an identifier never given", [&] { return group_.async->Cancel2(0xDEADBEEF); }},
        {"GetEnable without the flag's place", [&] { return group_.async->GetEnable(nullptr); }},
    });
    // Two rows pass this variable with the unknown interface. CloneGroup is the telling one: it
    // must not hand out a reference to a copy when it cannot give the interface asked for.
    EXPECT_EQ(unknown, nullptr);
}

TEST_F(HostileArguments, TheItemEnumeratorRefusesMissingPointers) {
    // The constructor does not check CreateEnumerator, so a failure there shows up here instead of
    // as a null dereference in the rows.
    ASSERT_TRUE(enumerator_);
    OPCITEMATTRIBUTES* attributes = nullptr;
    ULONG fetched = 0;
    Run({
        {"Next without the items' place", [&] { return enumerator_->Next(3, nullptr, &fetched); }},
        {"Next of several without the count's place", [&] { return enumerator_->Next(3, &attributes, nullptr); }},
        {"Clone without the clone's place", [&] { return enumerator_->Clone(nullptr); }},
        {"Skip far past the end", [&] { return enumerator_->Skip(0xFFFFFFFF); }, false},
    });
    // The row without the count's place did pass this pointer. COM lets the count be left out just
    // when one element is asked for, and a refused call must not leave an array that the caller
    // does not know it has to free.
    EXPECT_EQ(attributes, nullptr);
    // After all that the enumerator still works.
    ASSERT_EQ(enumerator_->Reset(), S_OK);
    // S_OK from Next means that the full number asked for was delivered: here one, the item added
    // by the constructor.
    ASSERT_EQ(enumerator_->Next(1, &attributes, &fetched), S_OK);
    ASSERT_EQ(fetched, 1u);
    EXPECT_EQ(std::u16string(attributes[0].szItemID), kCounter);
    // The strings, the blob and the variant are separate allocations owned by the caller, so they
    // go before the array that points to them.
    CoTaskMemFree(attributes[0].szItemID);
    CoTaskMemFree(attributes[0].szAccessPath);
    CoTaskMemFree(attributes[0].pBlob);
    VariantClear(&attributes[0].vEUInfo);
    CoTaskMemFree(attributes);
}

}  // namespace
