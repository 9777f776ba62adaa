// What the DA tests share: a registry file of the test's own, a small address space built
// from a configuration text (a simulated device whose items are memory items, one of them
// scaled to 0..100, one an array), a real scanner and real task pools, a host-services fake
// that hands them out with a counter block, the DA component, and a connection that gives
// the component to the server objects it makes. Plus a data-callback sink that records what it
// is sent and lets a test wait for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/configuration_root.h"
#include "diagnostics/counter_block.h"
#include "runtime/component_task_pool.h"
#include "runtime/identity.h"
#include "runtime/server_settings.h"
#include "opc/opcda.h"
#include "opcda/da_component.h"
#include "opcda/da_host_services.h"
#include "runtime/server_side.h"
#include "platform/com/taskalloc.h"
#include "platform/registry/registry.h"
#include "tests/support/host_services_fakes.h"
#include "tests/support/scratch_registry.h"
#include "platform/win32/text.h"
#include "platform/win32/time.h"
#include "tagcache/opc_scanner.h"
#include "tagcache/tag_factory.h"
#include "platform/com/connectionpoint.h"

namespace da_test {

using test_support::ScratchRegistry;

// An upper limit, not a delay: waits end as soon as their condition holds, so the full 20 seconds
// are spent only when something fails to happen.
inline constexpr auto kGenerousWait = std::chrono::seconds(20);

inline constexpr char16_t kLevel[] = u"Sim.Level";      // scaled 0..100 (analog), R4 memory
inline constexpr char16_t kCounter[] = u"Sim.Counter";  // I4 memory
inline constexpr char16_t kFlag[] = u"Sim.Flag";        // BOOL memory
inline constexpr char16_t kSeries[] = u"Sim.Series";    // array of 4 R4, memory
inline constexpr char16_t kNested[] = u"Sim.Inputs.Pressure";

// Tells this process's scratch files from those of a test run beside it.
inline const std::string& UniqueTag() {
    // Built once per process, so every caller gets the same text. The random part still separates
    // two runs whose process ids happen to be equal.
    static const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
    return tag;
}

// The configuration text: every section in file order, rows as the build reads them.
inline std::string ConfigurationText() {
    // Emits a marker line, one heading line and the rows, each ended by CR LF. An empty row list
    // still gives a section, for example "#SimulationSignals", "columns" and nothing more.
    const auto section = [](const char* name, std::initializer_list<const char*> rows) {
        std::string text = std::string("#") + name + "\r\ncolumns\r\n";
        for (const char* row : rows) text += std::string(row) + "\r\n";
        return text;
    };
    // Data item columns: Id, ParentId, Name, Flags, Reserved4, Simulated, SignalId, IsArray,
    // ArrayBase, ArrayLength, HasFixedValue, FixedValue, HasConversion, ConversionId, 12 text
    // and reserved columns, Area, Address, IsBitField, BitOffset, BitWidth, DataType,
    // StringLength, HasAlarms, ItemText, DigitalAlarmId, LimitAlarmId, AccessMode.
    std::string text;
    // Conversion 1 is the one the Level row refers to (HasConversion 1, ConversionId 1); it gives
    // that item its 0 to 100 range, on which the deadband test relies.
    text += section("Conversions", {"1,0,\"Percent\",0,1,0.0,100.0,0.0,100.0,0,0.0,0.0"});
    text += section("SimulationSignals", {});
    text += section("DigitalAlarmDefinitions", {});
    text += section("LimitAlarmDefinitions", {});
    text += section("DeviceParameters", {});
    for (const char* name : {"Template1FoldersRoot", "Template1Folders", "Template1DataItemsRoot", "Template1DataItems",
                             "Template2FoldersRoot", "Template2Folders", "Template2DataItemsRoot",
                             "Template2DataItems"})
        text += section(name, {});
    // The device's id 1 is the parent id used by the folder row and by the four root items, so
    // changing it means changing those rows as well.
    text += section("Devices", {"1,0,\"Sim\",0,1,\"127.0.0.1\",15999,0,4,0,1000,1000,3,0,5000,16,8,0,0,0,0,0,0"});
    text += section("Folders", {"1,1,0,\"Inputs\",0,0,0,0,0,0,0,0,0"});
    // ParentId 1 means the device in this section. Series differs from the others by IsArray 1 and
    // ArrayLength 4; its data type 10 is the same R4 that Level uses.
    text += section("DataItemsRoot",
                    {"1,1,\"Level\",0,0,1,0,0,0,0,0,,1,1,,,,,,0,0,0,,,,,1,0,0,0,0,10,0,0,\"Level\",0,0,0",
                     "2,1,\"Counter\",0,0,1,0,0,0,0,0,,0,0,,,,,,0,0,0,,,,,1,2,0,0,0,4,0,0,\"Counter\",0,0,0",
                     "3,1,\"Flag\",0,0,1,0,0,0,0,0,,0,0,,,,,,0,0,0,,,,,0,0,0,0,0,1,0,0,\"Flag\",0,0,0",
                     "4,1,\"Series\",0,0,1,0,1,0,4,0,,0,0,,,,,,0,0,0,,,,,1,10,0,0,0,10,0,0,\"Series\",0,0,0"});
    // Here ParentId 1 means the folder Inputs rather than the device, which is what makes the
    // item's path Sim.Inputs.Pressure.
    text += section("DataItems",
                    {"5,1,\"Pressure\",0,0,1,0,0,0,0,0,,0,0,,,,,,0,0,0,,,,,1,20,0,0,0,3,0,0,\"Pressure\",0,0,0"});
    return text;
}

// What the DA side asks of its host, answered from the test's own pieces.
using FakeHost = test_support::FakeDAHost;

// Hands the test's DA component to every server object, as the component manager would.
class FakeConnection final : public ComObject<FakeConnection, IServerConnection> {
public:
    explicit FakeConnection(ComPtr<IServerSide> side) : side_(std::move(side)) {}
    // Both out pointers are cleared before any refusal, so a failed call leaves the caller nothing
    // to release. On success the caller receives two references, one on this connection as host
    // and one on the component.
    HRESULT Connect(DWORD kind, IUnknown** host, IServerSide** side) override {
        *host = nullptr;
        *side = nullptr;
        if (kind != kServerKindDA || refuse) return E_FAIL;
        connects.fetch_add(1);
        // Pays for the pointer handed out through `host`, which the caller releases when it is
        // done.
        AddRef();
        *host = Identity();
        return side_.CopyTo(side);
    }
    // Only counts, and leaves the component running: its life belongs to DAEnvironment, and other
    // servers may still be using it.
    HRESULT Disconnect(DWORD kind, IServerSide*) override {
        if (kind == kServerKindDA) disconnects.fetch_add(1);
        return S_FALSE;
    }
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
    // Set by a test to have further connects fail; refused attempts are not counted in `connects`.
    bool refuse = false;

private:
    ComPtr<IServerSide> side_;
};

// One call a sink received, with copies of its arrays.
struct Callback {
    enum Kind { DataChange, ReadComplete, WriteComplete } kind = DataChange;
    DWORD transactionId = 0;
    OPCHANDLE clientGroup = 0;
    HRESULT masterQuality = S_OK;
    HRESULT masterError = S_OK;
    // The four vectors run in parallel: index i describes the same item in each, and Record keeps
    // them equally long even for calls that carry no values or qualities.
    std::vector<OPCHANDLE> clientItems;
    std::vector<Variant> values;
    std::vector<WORD> qualities;
    std::vector<HRESULT> errors;
};

// The data, read and write notifications all go through Record, which appends a copy under the
// mutex and wakes the waiting test threads. Tests look at the result through WaitFor, Calls or
// CallCount.
class RecordingSink final : public ComObject<RecordingSink, IOPCDataCallback> {
public:
    HRESULT OnDataChange(DWORD transactionId, OPCHANDLE clientGroup, HRESULT masterQuality, HRESULT masterError,
                         DWORD count, OPCHANDLE* clientItems, VARIANT* values, WORD* qualities, FILETIME*,
                         HRESULT* errors) override {
        Record(Callback::DataChange, transactionId, clientGroup, masterQuality, masterError, count, clientItems,
               values, qualities, errors);
        return S_OK;
    }
    HRESULT OnReadComplete(DWORD transactionId, OPCHANDLE clientGroup, HRESULT masterQuality, HRESULT masterError,
                           DWORD count, OPCHANDLE* clientItems, VARIANT* values, WORD* qualities, FILETIME*,
                           HRESULT* errors) override {
        Record(Callback::ReadComplete, transactionId, clientGroup, masterQuality, masterError, count, clientItems,
               values, qualities, errors);
        return S_OK;
    }
    // A write completion carries neither values nor qualities, so null goes in for both and S_OK
    // stands in as the master quality.
    HRESULT OnWriteComplete(DWORD transactionId, OPCHANDLE clientGroup, HRESULT masterError, DWORD count,
                            OPCHANDLE* clientItems, HRESULT* errors) override {
        Record(Callback::WriteComplete, transactionId, clientGroup, S_OK, masterError, count, clientItems, nullptr,
               nullptr, errors);
        return S_OK;
    }
    // Accepted but not recorded, so WaitFor can never match a cancellation.
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }

    // Waits until some recorded call satisfies `match`; gives it back.
    bool WaitFor(const std::function<bool(const Callback&)>& match, Callback* found = nullptr) {
        return WaitFor(match, found, kGenerousWait);
    }
    // The search starts at the first recorded call, so a call that arrived before the wait began
    // is found as well. `match` runs with the mutex held and must not call back into this sink, or
    // it would deadlock. On a timeout the result is false and `found` keeps its old content.
    template <class Duration>
    bool WaitFor(const std::function<bool(const Callback&)>& match, Callback* found, Duration wait) {
        std::unique_lock lock(mutex_);
        // Lives outside the predicate so that each wake-up goes on where the last one stopped, and
        // a call that did not match is not tested twice.
        std::size_t index = 0;
        return changed_.wait_for(lock, wait, [&] {
            for (; index < calls_.size(); ++index) {
                if (match(calls_[index])) {
                    if (found != nullptr) *found = calls_[index];
                    return true;
                }
            }
            return false;
        });
    }
    // Returns a copy, so a test can loop over it without holding the lock while further calls are
    // still arriving.
    std::vector<Callback> Calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t CallCount() const {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }

private:
    // Copies everything before it returns, since the arrays belong to the caller and cannot be
    // relied on after the callback. The copying is done before the lock is taken, so waiting
    // threads are held up only for the append.
    void Record(Callback::Kind kind, DWORD transactionId, OPCHANDLE clientGroup, HRESULT masterQuality,
                HRESULT masterError, DWORD count, const OPCHANDLE* clientItems, const VARIANT* values,
                const WORD* qualities, const HRESULT* errors) {
        Callback call;
        call.kind = kind;
        call.transactionId = transactionId;
        call.clientGroup = clientGroup;
        call.masterQuality = masterQuality;
        call.masterError = masterError;
        for (DWORD i = 0; i < count; ++i) {
            call.clientItems.push_back(clientItems[i]);
            // Absent values or qualities are filled with an empty Variant and 0, which keeps the
            // vectors in step for ValueOf.
            call.values.push_back(values != nullptr ? Variant(values[i]) : Variant());
            call.qualities.push_back(qualities != nullptr ? qualities[i] : 0);
            call.errors.push_back(errors[i]);
        }
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        }
        // Wakes every waiter, because each may be looking for a different call; notifying after
        // the lock is released lets them take the mutex straight away.
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Callback> calls_;
};

// For states that a worker sets right after the event a test waited for: polls with a
// generous limit.
template <class Condition>
bool WaitUntil(Condition condition) {
    // Measured on the steady clock, so adjusting the system time can neither shorten nor stretch
    // the limit.
    const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
    // The condition is tested before the deadline, so it is evaluated at least once and one that
    // already holds returns true at once.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Value of one item in a recorded call, when the call carries it.
inline const Variant* ValueOf(const Callback& call, OPCHANDLE clientItem, WORD* quality = nullptr) {
    // The first entry with the handle wins. The pointer returned leads into `call` and is valid
    // only as long as that object is; `quality` is left as it was when the item is missing.
    for (std::size_t i = 0; i < call.clientItems.size(); ++i) {
        if (call.clientItems[i] == clientItem) {
            if (quality != nullptr) *quality = call.qualities[i];
            return &call.values[i];
        }
    }
    return nullptr;
}

// Converts a copy so the recorded value keeps its type. A value that cannot become a double yields
// -1e300, which fails the comparisons in these tests instead of passing as a plausible number such
// as 0.
inline double AsDouble(const Variant& value) {
    Variant copy(value);
    return SUCCEEDED(copy.ChangeType(VT_R8)) ? copy.dblVal : -1e300;
}

// The whole stack below the DA objects, and the DA component on it.
class DAEnvironment {
public:
    // `registry` lets a test set values before the settings are read; `factory` makes the tags
    // instead of the plain tag factory.
    explicit DAEnvironment(const std::function<void(ScratchRegistry&)>& registry = {},
                           ComPtr<CTagFactory> factory = {}) {
        // Must come before LoadSettings, or the values a test sets would be missed.
        if (registry) registry(registry_);
        host_.settings.LoadSettings();
        host_.startTime = GetSystemFileTime();
        EXPECT_EQ(ComponentTaskPool::Create(2, generalPool_), S_OK);
        EXPECT_EQ(ComponentTaskPool::Create(2, daPool_), S_OK);
        host_.generalPool = generalPool_.get();
        host_.daPool = daPool_.get();

        // The object's address goes into the name too, because one test may have two environments
        // alive at once and each removes its own file at the end.
        configFile_ = std::filesystem::temp_directory_path() /
                      ("quorvel35-opcda-config-" + UniqueTag() + "-" +
                       std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".txt");
        {
            // Binary mode keeps the CR LF line ends exactly as written, and the enclosing block
            // closes the file so that its whole content is on disk before Load reads it.
            std::ofstream out(configFile_, std::ios::binary);
            out << ConfigurationText();
        }
        EXPECT_EQ(CreateConfigurationRoot(&host_.settings, root_), S_OK);
        if (!factory) {
            EXPECT_EQ(MakeComObject(factory), S_OK);
        }
        // Given to the root before Load, so that a factory supplied by the test is in place when
        // the configuration is built.
        root_->SetTagFactory(factory);
        EXPECT_TRUE(SUCCEEDED(root_->Load(Utf8ToUtf16(configFile_.string()).c_str(), 0)));

        EXPECT_EQ(MakeComObject(scanner_), S_OK);
        // The scanner receives the same settings and pools as the host object, so both sides work
        // with one set of workers.
        scanner_->SetHost({&host_.settings, generalPool_.get(), daPool_.get()});
        scanner_->Attach(root_.Get());
        scanner_->LoadSettings();
        host_.scanner = scanner_.Get();

        // By now the host has its pools and its scanner. The component gets its root before Start,
        // since with the background poll on it begins to look for the device's items from there.
        EXPECT_EQ(CreateDAComponent(host_, side_), S_OK);
        side_->SetRoot(root_.Get());
        EXPECT_EQ(side_->Start(), S_OK);
        EXPECT_EQ(MakeComObject(connection_, side_), S_OK);
    }
    // Takes things down from the top: the component stops first, then the scanner, and only then
    // are the pools destroyed that both were using. The links to host and root are cut last, so no
    // object keeps a pointer to something already gone.
    ~DAEnvironment() {
        side_->Stop();
        scanner_->Shutdown();
        daPool_.reset();
        generalPool_.reset();
        scanner_->SetHost({});
        scanner_->Attach(nullptr);
        side_->SetRoot(nullptr);
        // The error_code overload is used so that a file that cannot be removed does not throw out
        // of the destructor.
        std::error_code ignored;
        std::filesystem::remove(configFile_, ignored);
    }
    // The component and the scanner hold pointers to members of this object, so a copy or a move
    // would leave them pointing at the wrong one.
    DAEnvironment(const DAEnvironment&) = delete;
    DAEnvironment& operator=(const DAEnvironment&) = delete;

    // Each call makes a separate server object on the same connection, so a test can have several
    // clients on one component.
    ComPtr<IOPCServer> MakeServer() {
        ComPtr<IOPCServer> server;
        EXPECT_EQ(CreateDAServer(connection_.Get(), IOPCServer::kIid, server.ReleaseAndGetVoidAddress()), S_OK);
        return server;
    }
    LONG Counter(DWORD id) const {
        LONG value = 0;
        host_.counters.Get(id, &value);
        return value;
    }

    FakeHost& Host() { return host_; }
    COPCScanner& Scanner() { return *scanner_; }
    // An unchecked downcast; it holds because side_ is always what CreateDAComponent made.
    CDAComponent& Component() { return *static_cast<CDAComponent*>(side_.Get()); }
    FakeConnection& Connection() { return *connection_; }
    ScratchRegistry& Registry() { return registry_; }

private:
    // Members are destroyed in reverse order, so the registry and the host declared first outlast
    // the component, scanner and pools that depend on them.
    ScratchRegistry registry_;
    FakeHost host_;
    std::unique_ptr<ComponentTaskPool> generalPool_;
    std::unique_ptr<ComponentTaskPool> daPool_;
    std::filesystem::path configFile_;
    ComPtr<COPCAddressSpaceServer> root_;
    ComPtr<COPCScanner> scanner_;
    ComPtr<IServerSide> side_;
    ComPtr<FakeConnection> connection_;
};

// A group added to a server with the interfaces tests use.
struct TestGroup {
    OPCHANDLE serverHandle = 0;
    DWORD revisedRate = 0;
    // Four interfaces of one group object. Each holds a reference, so the object outlives
    // RemoveGroup for as long as this struct exists.
    ComPtr<IOPCItemMgt> items;
    ComPtr<IOPCGroupStateMgt> state;
    ComPtr<IOPCSyncIO> sync;
    ComPtr<IOPCAsyncIO2> async;
};

// Asks the server for the item interface and queries the other three from it. Any success code is
// accepted, not just S_OK, because the server may revise the requested rate. On failure the
// interfaces stay null, and a caller that wants to go on has to check `items`.
inline TestGroup AddGroup(IOPCServer& server, const char16_t* name, DWORD rate, BOOL active = TRUE,
                          float* deadband = nullptr, OPCHANDLE clientHandle = 77) {
    TestGroup group;
    const HRESULT hr = server.AddGroup(name, active, rate, clientHandle, nullptr, deadband, 0, &group.serverHandle,
                                       &group.revisedRate, IOPCItemMgt::kIid,
                                       reinterpret_cast<IUnknown**>(group.items.ReleaseAndGetAddressOf()));
    EXPECT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
    if (group.items) {
        group.items.As(group.state);
        group.items.As(group.sync);
        group.items.As(group.async);
    }
    return group;
}

// `results` and `errors` are in the order of the identifiers passed to AddItems; both stay empty
// if the server returned no arrays.
struct AddedItems {
    HRESULT result = E_FAIL;
    std::vector<OPCITEMRESULT> results;
    std::vector<HRESULT> errors;
    // Uses at(), so asking for an item after a failed add throws and fails the test instead of
    // reading past the end.
    OPCHANDLE Handle(std::size_t index) const { return results.at(index).hServer; }
};

// Makes a sink of type `Sink` and advises it on the group's data callback connection point; the
// cookie stays valid for the group's life.
template <class Sink = RecordingSink>
ComPtr<Sink> AdviseNewSink(TestGroup& group) {
    // Goes from the group to its connection point container, then to the data callback point, and
    // advises there. The cookie is not handed back, so a test that has to unadvise must make the
    // connection itself.
    ComPtr<Sink> sink;
    EXPECT_EQ(MakeComObject(sink), S_OK);
    ComPtr<IConnectionPointContainer> container;
    EXPECT_EQ(group.items.As(container), S_OK);
    ComPtr<IConnectionPoint> point;
    EXPECT_EQ(container->FindConnectionPoint(IOPCDataCallback::kIid, point.ReleaseAndGetAddressOf()), S_OK);
    DWORD cookie = 0;
    EXPECT_EQ(point->Advise(sink->Identity(), &cookie), S_OK);
    return sink;
}

// Adds items by identifier, client handles 1, 2, 3... unless given.
inline AddedItems AddItems(IOPCItemMgt& items, const std::vector<std::u16string>& ids, VARTYPE requested = VT_EMPTY,
                           BOOL active = TRUE, OPCHANDLE firstClient = 1) {
    std::vector<OPCITEMDEF> definitions(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        definitions[i] = OPCITEMDEF{};
        // The structure wants a non-const string; the pointer stays good for the call because
        // `ids` outlives it.
        definitions[i].szItemID = const_cast<LPWSTR>(ids[i].c_str());
        definitions[i].bActive = active;
        // Handles count up from the first one: two identifiers with firstClient 61 get 61 and 62.
        definitions[i].hClient = firstClient + static_cast<OPCHANDLE>(i);
        definitions[i].vtRequestedDataType = requested;
    }
    AddedItems added;
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    added.result = items.AddItems(static_cast<DWORD>(ids.size()), definitions.data(), &results, &errors);
    // The server's arrays are copied into vectors and then freed here, so callers have no COM
    // memory to manage. Freeing a null pointer is allowed, which covers a failed call.
    if (results != nullptr) added.results.assign(results, results + ids.size());
    if (errors != nullptr) added.errors.assign(errors, errors + ids.size());
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    return added;
}

// Writes one value synchronously; the item's error.
inline HRESULT WriteOne(IOPCSyncIO& sync, OPCHANDLE handle, const Variant& value) {
    HRESULT* errors = nullptr;
    VARIANT copy;
    VariantInit(&copy);
    // Write takes a non-const VARIANT, so it gets a copy that is cleared here afterwards and the
    // caller's value stays as it is.
    VariantCopy(&copy, &value);
    const HRESULT hr = sync.Write(1, &handle, &copy, &errors);
    VariantClear(&copy);
    // Read before the array is freed. A failed call takes precedence over it; otherwise the item's
    // own error is returned, so S_FALSE with OPC_E_INVALIDHANDLE for the item comes back as
    // OPC_E_INVALIDHANDLE.
    const HRESULT itemError = errors != nullptr ? errors[0] : hr;
    CoTaskMemFree(errors);
    return FAILED(hr) ? hr : itemError;
}

}  // namespace da_test
