#include "tools/client/client_commands.h"

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "host/administration.h"
#include "platform/automation/bstr.h"
#include "platform/com/comobject.h"
#include "platform/com/connectionpoint.h"
#include "platform/com/enumerator.h"
#include "platform/com/taskalloc.h"
#include "platform/win32/text.h"
#include "resources/version.h"
#include "tools/client/alarm_commands.h"
#include "tools/client/command_support.h"
#include "tools/client/config_command.h"
#include "comclient/advise.h"
#include "comclient/data_sink.h"
#include "comclient/in_process_server.h"
#include "tools/client/result_names.h"
#include "tools/client/service_commands.h"
#include "tools/client/value_format.h"
#include "tools/client/value_parse.h"

namespace client {

namespace {

// One group on the server for the length of a command; removed again when it ends.
class ClientGroup {
public:
    // The interface pointers are let go first, so that RemoveGroup finds no reference of this
    // object left on the group; TRUE asks for removal even if another one remains. Without a
    // successful AddGroup, server_ is null and there is nothing to remove.
    ~ClientGroup() {
        items_.Reset();
        unknown_.Reset();
        if (server_) server_->RemoveGroup(serverHandle_, TRUE);
    }

    // Makes a group with client handle 1 and keeps it as IUnknown, from which Query reaches its
    // other interfaces. The deadband is passed by address, which is valid for the call because the
    // parameter is a local copy.
    HRESULT Add(const ComPtr<IOPCServer>& server, bool active, DWORD rateMs, float deadband) {
        DWORD revisedRate = 0;
        const HRESULT hr = server->AddGroup(u"", active ? TRUE : FALSE, rateMs, 1, nullptr, &deadband, 0,
                                            &serverHandle_, &revisedRate, IID_IOPCItemMgt,
                                            unknown_.ReleaseAndGetAddressOf());
        if (FAILED(hr)) return hr;
        // Stored before the item management interface is asked for: if As fails, the group already
        // exists on the server and the destructor still removes it.
        server_ = server;
        return unknown_.As(items_);
    }

    template <class T>
    HRESULT Query(ComPtr<T>& out) const { return unknown_.As(out); }
    // A borrowed pointer, valid as long as this object; null until Add has succeeded.
    IOPCItemMgt* Items() const { return items_.Get(); }

private:
    ComPtr<IOPCServer> server_;
    OPCHANDLE serverHandle_ = 0;
    ComPtr<IUnknown> unknown_;
    ComPtr<IOPCItemMgt> items_;
};

// What AddItems keeps of the server's answer for one item. The defaults describe a failure, so an
// entry that was never filled cannot pass for an added item. The handle and the type mean
// something only when error is a success code.
struct AddedItem {
    OPCHANDLE serverHandle = 0;
    VARTYPE canonicalType = VT_EMPTY;
    HRESULT error = E_FAIL;
};

// Adds the items with client handles 0..n-1 (their index in the command line).
HRESULT AddItems(IOPCItemMgt* items, const std::vector<std::string>& names, bool active, VARTYPE requestedType,
                 std::vector<AddedItem>& added) {
    // The definitions point into these strings, so the vector is filled completely before the
    // first data() is taken and lives until the call returns. Growing it later could move the
    // strings and leave szItemID dangling.
    std::vector<std::u16string> identifiers;
    identifiers.reserve(names.size());
    for (const std::string& name : names) identifiers.push_back(Utf8ToUtf16(name));
    std::vector<OPCITEMDEF> definitions(names.size());
    for (std::size_t k = 0; k < names.size(); ++k) {
        definitions[k] = OPCITEMDEF{};
        definitions[k].szAccessPath = nullptr;
        definitions[k].szItemID = identifiers[k].data();
        definitions[k].bActive = active ? TRUE : FALSE;
        // The index doubles as the client handle: for the items A B C, C gets 2, and
        // DataChangeSink uses the 2 in a callback to find the name again.
        definitions[k].hClient = static_cast<OPCHANDLE>(k);
        definitions[k].vtRequestedDataType = requestedType;
    }
    OPCITEMRESULT* rawResults = nullptr;
    HRESULT* rawErrors = nullptr;
    const HRESULT hr = items->AddItems(static_cast<DWORD>(definitions.size()), definitions.data(), &rawResults, &rawErrors);
    // Both arrays get their owners before hr is looked at, so that the early returns below release
    // them too.
    TaskMemory<OPCITEMRESULT> results(rawResults);
    TaskMemory<HRESULT> errors(rawErrors);
    if (FAILED(hr)) return hr;
    // A success without arrays says nothing about the single items, so it counts as a failure of
    // the whole call. On this path, as after a failed call, `added` is left as it was.
    if (!results || !errors) return E_POINTER;
    added.assign(names.size(), AddedItem{});
    for (std::size_t k = 0; k < names.size(); ++k) {
        // A result may carry a blob that is an allocation of its own, which freeing the array
        // would not release. It is freed for refused items as well; CoTaskMemFree accepts null.
        CoTaskMemFree(results.get()[k].pBlob);
        added[k].error = errors.get()[k];
        if (SUCCEEDED(added[k].error)) {
            added[k].serverHandle = results.get()[k].hServer;
            added[k].canonicalType = results.get()[k].vtCanonicalDataType;
        }
    }
    // This may be S_FALSE when the server refused some of the items. Callers therefore test it
    // with FAILED and take the rest from each item's error.
    return hr;
}

int CreateServer(comclient::InProcessServer& host, Printer& printer, ComPtr<IOPCServer>& server) {
    const HRESULT hr = host.CreateDaServer(server);
    if (FAILED(hr)) return printer.CallFailed("creating the DA server object", hr);
    return kExitSuccess;
}

// A configuration file that is missing or stops loading leaves the server running with what
// was built, which looks like an empty or short address space and a running server. The
// administrator tells why, as any COM client can ask it; the person gets it in one line. A
// server that cannot say is no reason to fail the command.
void TellConfigurationProblem(comclient::InProcessServer& host, Printer& printer) {
    ComPtr<IServerManager> administrator;
    if (FAILED(host.CreateAdministrator(administrator))) return;
    ComPtr<IHostAdministration> administration;
    if (FAILED(administrator->GetComponent(administration.ReleaseAndGetAddressOf())) || !administration) return;
    Bstr problem;
    if (administration->GetConfigurationProblem(problem.ReleaseAndGetAddressOf()) != S_OK || problem.Empty()) return;
    std::string text = Utf16ToUtf8(problem.View());
    // One line, whatever the file's name holds.
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    printer.Warning("the server runs without a complete configuration. " + text);
}

// ---------------------------------------------------------------------------------------
// browse

int ListNames(IOPCBrowseServerAddressSpace* browser, OPCBROWSETYPE type, const char* kind, bool fullIdentifiers,
              Printer& printer) {
    ComPtr<IEnumString> names;
    const HRESULT hr = browser->BrowseOPCItemIDs(type, u"", VT_EMPTY, 0, names.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return printer.CallFailed("browsing", hr);
    // A success without an enumerator is taken as an empty list.
    if (!names) return kExitSuccess;
    for (;;) {
        LPOLESTR name = nullptr;
        ULONG fetched = 0;
        // Fetches one name per call, so there is a single string to own in each round. S_FALSE
        // marks the end and leaves the loop. A failure in the middle keeps the lines already
        // printed but ends with the status of a failed call.
        const HRESULT next = names->Next(1, &name, &fetched);
        if (FAILED(next)) {
            CoTaskMemFree(name);
            return printer.CallFailed("browsing", next);
        }
        if (next != S_OK || fetched != 1) break;
        TaskMemory<OLECHAR> ownedName(name);
        std::u16string identifier = name != nullptr ? std::u16string(name) : std::u16string();
        // For branches and leaves the enumerator gives names relative to the browse position,
        // which read or write could not use as items; GetItemID makes full identifiers of them.
        // When it gives none, the short name is printed rather than dropping the entry. A flat
        // listing has full identifiers already.
        if (!fullIdentifiers) {
            LPWSTR full = nullptr;
            if (SUCCEEDED(browser->GetItemID(ownedName.get(), &full)) && full != nullptr) identifier = full;
            CoTaskMemFree(full);
        }
        const std::string text = Utf16ToUtf8(identifier);
        // The kind goes into the JSON without JsonString because Browse passes only the literals
        // "leaf" and "branch", which need no escaping.
        if (printer.Json())
            printer.Line("{\"item\":" + JsonString(text) + ",\"kind\":\"" + kind + "\"}");
        else
            printer.Line(text);
    }
    return kExitSuccess;
}

// The browse position is state of the server object: it is set once here, and the listings as well
// as GetItemID in ListNames work relative to it. The move must therefore come first and everything
// must go through the same browser.
int Browse(const ClientRequest& request, const ComPtr<IOPCServer>& server, Printer& printer) {
    ComPtr<IOPCBrowseServerAddressSpace> browser;
    HRESULT hr = server.As(browser);
    if (FAILED(hr)) return printer.CallFailed("asking for the browse interface", hr);
    const std::u16string branch = Utf8ToUtf16(request.branch);
    hr = browser->ChangeBrowsePosition(OPC_BROWSE_TO, branch.c_str());
    if (FAILED(hr)) return printer.CallFailed("moving to branch \"" + request.branch + "\"", hr);
    if (request.flat) return ListNames(browser.Get(), OPC_FLAT, "leaf", true, printer);
    // Without a filter both conditions hold, and branches come before leaves. A failed branch
    // listing returns at once, so a later success cannot hide its status.
    if (request.browseFilter != BrowseFilter::Leaves) {
        const int status = ListNames(browser.Get(), OPC_BRANCH, "branch", false, printer);
        if (status != kExitSuccess) return status;
    }
    if (request.browseFilter != BrowseFilter::Branches) return ListNames(browser.Get(), OPC_LEAF, "leaf", false, printer);
    return kExitSuccess;
}

// ---------------------------------------------------------------------------------------
// read

int Read(const ClientRequest& request, const ComPtr<IOPCServer>& server, Printer& printer) {
    ClientGroup group;
    HRESULT hr = group.Add(server, false, 0, 0.0f);
    if (FAILED(hr)) return printer.CallFailed("adding a group", hr);
    std::vector<AddedItem> added;
    hr = AddItems(group.Items(), request.items, false, request.requestedType.value_or(VT_EMPTY), added);
    if (FAILED(hr)) return printer.CallFailed("adding the items", hr);

    std::vector<ItemResult> results(request.items.size());
    std::vector<OPCHANDLE> handles;
    // positions[k] is the index in results that belongs to handles[k], needed because refused
    // items get no handle. With A B C and B refused, handles holds A and C, positions holds 0 and
    // 2, and the second answer of the read lands in results[2].
    std::vector<std::size_t> positions;
    for (std::size_t k = 0; k < added.size(); ++k) {
        results[k].item = request.items[k];
        results[k].error = added[k].error;
        if (SUCCEEDED(added[k].error)) {
            handles.push_back(added[k].serverHandle);
            positions.push_back(k);
        }
    }
    // With no accepted item the read is skipped; the refusals are still printed below and decide
    // the exit status.
    if (!handles.empty()) {
        ComPtr<IOPCSyncIO> io;
        hr = group.Query(io);
        if (FAILED(hr)) return printer.CallFailed("asking for the synchronous I/O interface", hr);
        OPCITEMSTATE* rawStates = nullptr;
        HRESULT* rawErrors = nullptr;
        hr = io->Read(request.readFromCache ? OPC_DS_CACHE : OPC_DS_DEVICE, static_cast<DWORD>(handles.size()),
                      handles.data(), &rawStates, &rawErrors);
        TaskMemory<OPCITEMSTATE> states(rawStates);
        TaskMemory<HRESULT> errors(rawErrors);
        if (FAILED(hr)) {
            // The owner of the array frees the array alone, not what its variants hold, such as a
            // string. Any states that come with a failed call are therefore cleared one by one.
            if (states) {
                for (std::size_t k = 0; k < handles.size(); ++k) VariantClear(&states.get()[k].vDataValue);
            }
            return printer.CallFailed("reading", hr);
        }
        for (std::size_t k = 0; k < handles.size(); ++k) {
            ItemResult& result = results[positions[k]];
            // Replaces the success of adding the item by the result of reading it. A missing error
            // array marks each item as failed instead of letting it pass.
            result.error = errors ? errors.get()[k] : E_POINTER;
            if (!states) continue;
            OPCITEMSTATE& state = states.get()[k];
            // Takes the content over from the server's array, so no VariantClear follows as it
            // does after a failed call; clearing here as well would free the same string twice.
            result.value.Attach(state.vDataValue);
            result.quality = state.wQuality;
            result.timestamp = FileTimeToUInt64(state.ftTimeStamp);
        }
    }
    for (const ItemResult& result : results) printer.Result(result, true);
    return printer.ItemStatus();
}

// ---------------------------------------------------------------------------------------
// write

int Write(const ClientRequest& request, const ComPtr<IOPCServer>& server, Printer& printer) {
    // Keeps the order of request.writes, so that index k means the same pair in names, added,
    // results and request.writes.
    std::vector<std::string> names;
    for (const auto& write : request.writes) names.push_back(write.first);
    ClientGroup group;
    HRESULT hr = group.Add(server, false, 0, 0.0f);
    if (FAILED(hr)) return printer.CallFailed("adding a group", hr);
    std::vector<AddedItem> added;
    // The items are added before any text is converted, because the answer brings the canonical
    // type that decides how the text is read when --type is absent.
    hr = AddItems(group.Items(), names, false, VT_EMPTY, added);
    if (FAILED(hr)) return printer.CallFailed("adding the items", hr);

    std::vector<ItemResult> results(names.size());
    std::vector<OPCHANDLE> handles;
    std::vector<Variant> values;
    std::vector<std::size_t> positions;
    for (std::size_t k = 0; k < names.size(); ++k) {
        results[k].item = names[k];
        results[k].error = added[k].error;
        if (FAILED(added[k].error)) continue;
        VARTYPE type = request.requestedType.value_or(added[k].canonicalType);
        if (type == VT_EMPTY) type = VT_BSTR;  // no canonical type: let the server convert the text
        Variant value;
        hr = ParseValueText(request.writes[k].second, type, value);
        // A text that does not fit the type fails its own item and the others are still written.
        // In "write A 5 B x C 7" with integer items, B gets the conversion error, handles holds A
        // and C, and positions holds 0 and 2.
        if (FAILED(hr)) {
            results[k].error = hr;
            continue;
        }
        // Copied for the printed line before the original is moved into values. The line thus
        // shows the value that was sent, not one read back.
        results[k].value = value;
        handles.push_back(added[k].serverHandle);
        values.push_back(std::move(value));
        positions.push_back(k);
    }
    if (!handles.empty()) {
        ComPtr<IOPCSyncIO> io;
        hr = group.Query(io);
        if (FAILED(hr)) return printer.CallFailed("asking for the synchronous I/O interface", hr);
        std::vector<VARIANT> raw(values.begin(), values.end());  // views of `values`, not owners
        HRESULT* rawErrors = nullptr;
        hr = io->Write(static_cast<DWORD>(handles.size()), handles.data(), raw.data(), &rawErrors);
        TaskMemory<HRESULT> errors(rawErrors);
        if (FAILED(hr)) return printer.CallFailed("writing", hr);
        for (std::size_t k = 0; k < handles.size(); ++k) {
            results[positions[k]].error = errors ? errors.get()[k] : E_POINTER;
        }
    }
    for (const ItemResult& result : results) printer.Result(result);
    return printer.ItemStatus();
}

// ---------------------------------------------------------------------------------------
// watch

// Prints each change the group sends; the arrays are the server's and live only for the
// call, so what is printed is copied first.
comclient::DataSink::Receiver PrintChanges(Printer& printer, const std::vector<std::string>& names) {
    return [&printer, &names](const comclient::DataChangeView& changes) {
        for (DWORD k = 0; k < changes.count; ++k) {
            ItemResult result;
            const OPCHANDLE item = changes.clientItems[k];
            result.item = item < names.size() ? names[item] : "#" + std::to_string(item);
            result.value.CopyFrom(changes.values[k]);
            result.quality = changes.qualities[k];
            result.timestamp = FileTimeToUInt64(changes.timeStamps[k]);
            result.error = changes.errors[k];
            printer.Result(result);
        }
    };
}

int WatchGroup(const ClientRequest& request, const ComPtr<IOPCServer>& server, const ClientEnvironment& environment,
               Printer& printer) {
    ClientGroup group;
    HRESULT hr = group.Add(server, true, request.updateRateMs, request.deadbandPercent);
    if (FAILED(hr)) return printer.CallFailed("adding a group", hr);
    ComPtr<comclient::DataSink> sink;
    hr = MakeComObject(sink, PrintChanges(printer, request.items));
    if (FAILED(hr)) return printer.CallFailed("making the data callback", hr);
    // Advised before the items are added, so that their first values are not missed; taken
    // back (the holder goes first) before the group is removed.
    ComPtr<IUnknown> groupObject;
    hr = group.Query(groupObject);
    comclient::AdviseHolder advise;
    if (SUCCEEDED(hr)) hr = advise.Connect(groupObject.Get(), IID_IOPCDataCallback, sink->Identity());
    if (FAILED(hr)) return printer.CallFailed("connecting the data callback", hr);
    std::vector<AddedItem> added;
    hr = AddItems(group.Items(), request.items, true, VT_EMPTY, added);
    if (FAILED(hr)) return printer.CallFailed("adding the items", hr);
    std::size_t watched = 0;
    for (std::size_t k = 0; k < added.size(); ++k) {
        if (FAILED(added[k].error)) {
            ItemResult result;
            result.item = request.items[k];
            result.error = added[k].error;
            printer.Result(result);
        } else {
            ++watched;
        }
    }
    if (watched > 0) {
        if (environment.catchInterrupts) environment.catchInterrupts(true);
        WaitUntilDoneOrInterrupted(request, environment);
        if (environment.catchInterrupts) environment.catchInterrupts(false);
    }
    return kExitSuccess;
}

int Watch(const ClientRequest& request, const ComPtr<IOPCServer>& server, const ClientEnvironment& environment,
          Printer& printer) {
    const int exit = WatchGroup(request, server, environment, printer);
    if (exit != kExitSuccess) return exit;
    // Only now that the callback is taken back and the group removed: a data change under way
    // when the wait ended has been printed, and a failed item in it is counted.
    return printer.ItemStatus();
}

// ---------------------------------------------------------------------------------------
// status

const char* ServerStateName(DWORD state) {
    switch (state) {
        case OPC_STATUS_RUNNING: return "running";
        case OPC_STATUS_FAILED: return "failed";
        case OPC_STATUS_NOCONFIG: return "no configuration";
        case OPC_STATUS_SUSPENDED: return "suspended";
        case OPC_STATUS_TEST: return "test";
        default: return "unknown";
    }
}

// An empty text from FormatTimestamp means there is no time to show. JSON then gets a bare null,
// while TextTime prints "-".
std::string JsonTimeOrNull(const FILETIME& time) {
    const std::string text = FormatTimestamp(FileTimeToUInt64(time));
    return text.empty() ? "null" : JsonString(text);
}

std::string TextTime(const FILETIME& time) {
    const std::string text = FormatTimestamp(FileTimeToUInt64(time));
    return text.empty() ? "-" : text;
}

int Status(const ComPtr<IOPCServer>& server, Printer& printer) {
    OPCSERVERSTATUS* raw = nullptr;
    const HRESULT hr = server->GetStatus(&raw);
    TaskMemory<OPCSERVERSTATUS> status(raw);
    if (FAILED(hr)) return printer.CallFailed("asking for the server status", hr);
    if (!status) return printer.CallFailed("asking for the server status", E_POINTER);
    // The vendor text is an allocation of its own inside the status block, so it needs a second
    // owner.
    TaskMemory<OLECHAR> vendorText(status->szVendorInfo);
    const std::string vendor = vendorText ? Utf16ToUtf8(vendorText.get()) : std::string();
    const std::string version = std::to_string(status->wMajorVersion) + "." + std::to_string(status->wMinorVersion) +
                                "." + std::to_string(status->wBuildNumber);
    const DWORD state = status->dwServerState;
    if (printer.Json()) {
        printer.Line("{\"state\":" + std::to_string(state) + ",\"stateName\":" + JsonString(ServerStateName(state)) +
                     ",\"startTime\":" + JsonTimeOrNull(status->ftStartTime) +
                     ",\"currentTime\":" + JsonTimeOrNull(status->ftCurrentTime) +
                     ",\"lastUpdateTime\":" + JsonTimeOrNull(status->ftLastUpdateTime) +
                     ",\"groupCount\":" + std::to_string(status->dwGroupCount) +
                     ",\"bandwidth\":" + std::to_string(status->dwBandWidth) + ",\"version\":" + JsonString(version) +
                     ",\"vendor\":" + JsonString(vendor) + "}");
    } else {
        // The number stands beside the name so that a state without a name here can still be told:
        // 9 is printed as "unknown (9)".
        printer.Line("state\t" + std::string(ServerStateName(state)) + " (" + std::to_string(state) + ")");
        printer.Line("start time\t" + TextTime(status->ftStartTime));
        printer.Line("current time\t" + TextTime(status->ftCurrentTime));
        printer.Line("last update\t" + TextTime(status->ftLastUpdateTime));
        printer.Line("groups\t" + std::to_string(status->dwGroupCount));
        printer.Line("bandwidth\t" + std::to_string(status->dwBandWidth));
        printer.Line("version\t" + version);
        printer.Line("vendor\t" + vendor);
    }
    return kExitSuccess;
}

}  // namespace

int RunRequest(const ClientRequest& request, const ClientEnvironment& environment) {
    Printer printer(environment, request.json);
    comclient::InProcessServer host;
    int status = kExitSuccess;
    {
        // Every reference to the server's objects ends in this scope, before the host waits
        // for the server to end.
        ComPtr<IOPCServer> server;
        status = CreateServer(host, printer, server);
        if (status != kExitSuccess) return status;
        TellConfigurationProblem(host, printer);
        switch (request.command) {
            case Command::Browse: status = Browse(request, server, printer); break;
            case Command::Read: status = Read(request, server, printer); break;
            case Command::Write: status = Write(request, server, printer); break;
            case Command::Watch: status = Watch(request, server, environment, printer); break;
            case Command::Status: status = Status(server, printer); break;
            case Command::Events: status = Events(request, host, environment, printer); break;
            case Command::Conditions: status = Conditions(request, host, server, printer); break;
            case Command::Ack: status = Ack(request, host, printer); break;
            case Command::Config:
            case Command::None: break;
        }
    }
    return status;
}

int RunClient(const std::vector<std::string>& arguments, const ClientEnvironment& environment) {
    const ParseOutcome outcome = ParseCommandLine(arguments);
    if (!outcome.request) {
        environment.err << "quorvel35: " << outcome.error << "\n(quorvel35 --help shows the commands)\n";
        return kExitUsage;
    }
    ClientRequest request = *outcome.request;
    if (!request.service) {
        if (const char* service = std::getenv("QUORVEL35_SERVICE"); service != nullptr && *service != '\0')
            request.service = service;
    }
    if (request.help) {
        environment.out << HelpText(request.command);
        return kExitSuccess;
    }
    if (request.version) {
        environment.out << VersionLine("quorvel35") << '\n';
        return kExitSuccess;
    }
    if (request.registryFile && environment.useRegistryFile) environment.useRegistryFile(*request.registryFile);
    const bool registryOnly = request.command == Command::Config && !request.configCheck && !request.configReload;
    if (request.service && !registryOnly) {
        if (request.acknowledger) {
            environment.err << "quorvel35: --by is not taken over the service: it acknowledges as the user you are\n";
            return kExitUsage;
        }
        return RunServiceRequest(request, environment);
    }
    if (request.configReload) {
        environment.err << "quorvel35: config reload needs --service: only a running service has a configuration to reload\n";
        return kExitUsage;
    }
    if (request.command == Command::Config) return RunConfig(request, environment);  // needs no server
    return RunRequest(request, environment);
}

}  // namespace client
