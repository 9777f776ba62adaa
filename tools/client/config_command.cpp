/*
 * Turns the words after config into fields of a ClientRequest, and later shows, stores or checks
 * the choice of configuration file. ParseConfigOperands only fills the request and touches no
 * registry. RunConfig acts on it: a check returns by itself, otherwise an optional store comes
 * first and the printout follows. The registry is the state the steps share, as a store writes it
 * and the printout reads it afresh. Results go to the environment's out, the reasons for refusals
 * and failed calls to its err.
 */
#include "tools/client/config_command.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "config/configuration_check.h"
#include "runtime/configuration_choice.h"
#include "runtime/server_settings.h"
#include "platform/registry/registry.h"
#include "platform/win32/text.h"
#include "tools/client/result_names.h"
#include "tools/client/value_format.h"

namespace client {

namespace {

// The text form quotes names with JsonString too, so a stored name that is a single hyphen appears
// in quotes and cannot be taken for the bare - that means no FileName was read. In JSON the same
// case is a bare null.
void PrintChoice(const ConfigurationChoice& choice, bool json, std::ostream& out) {
    const std::string fileName = choice.FileNameWasRead() ? JsonString(Utf16ToUtf8(choice.FileName())) : std::string();
    if (json) {
        std::string line = "{\"fileName\":" + (choice.FileNameWasRead() ? fileName : std::string("null")) +
                           ",\"recentFileNames\":[";
        bool first = true;
        for (const std::u16string& name : choice.RecentNames()) {
            if (!first) line += ",";
            line += JsonString(Utf16ToUtf8(name));
            first = false;
        }
        out << line << "]}\n";
    } else {
        out << "file name\t" << (choice.FileNameWasRead() ? fileName : std::string("-")) << '\n';
        for (const std::u16string& name : choice.RecentNames()) out << "recent\t" << JsonString(Utf16ToUtf8(name)) << '\n';
    }
    out.flush();
}

// A registry file named on purpose (--registry or QUORVEL35_REGISTRY) lies in a directory that
// exists: a mistyped folder must not become a tree of new directories holding a registry that no
// server reads. Only the default file's directories are made as needed. Empty when it is fine.
std::string NamedRegistryDirectoryProblem(const ClientRequest& request) {
    const char* fromEnvironment = std::getenv("QUORVEL35_REGISTRY");
    // A variable set to empty text counts as not set, so it falls under the rule for the default
    // file and no directory is tested.
    const bool named = request.registryFile || (fromEnvironment != nullptr && fromEnvironment[0] != '\0');
    if (!named) return {};
    // RegistryFilePath takes no request: a name given with --registry must already be in force
    // when this runs, or the directory of another file would be tested.
    const std::filesystem::path file = RegistryFilePath();
    std::filesystem::path directory = file.parent_path();
    // A bare name such as my.reg has an empty parent path. It lies in the working directory, and
    // testing the empty path would refuse it.
    if (directory.empty()) directory = ".";
    std::error_code error;
    // The error_code overload does not throw: a lookup that fails gives false and takes the
    // refusal below.
    if (std::filesystem::is_directory(directory, error)) return {};
    return "the registry file " + file.string() + " cannot be made: its directory " + directory.string() +
           " does not exist (create it first, or check the name)";
}

}  // namespace

// Empty text means success, and at most one of configCheck, configReload and configFile is set.
// Without operands the request stays as it was, which RunConfig takes as a wish to see the choice.
// The sizes tested below count the word itself: "check a" has size 2 and passes, "check a b" has
// size 3 and is refused.
std::string ParseConfigOperands(const std::vector<std::string>& operands, ClientRequest& request) {
    if (operands.empty()) return {};
    if (operands.front() == "check") {
        if (operands.size() > 2) return "config check takes at most one FILE";
        request.configCheck = true;
        if (operands.size() == 2) request.configCheckFile = operands[1];
        return {};
    }
    if (operands.front() == "reload") {
        if (operands.size() != 1) return "config reload takes no FILE";
        request.configReload = true;
        return {};
    }
    if (operands.front() != "set")
        return "config: unknown word \"" + operands.front() +
               "\" (config, config set FILE, config check [FILE] or config reload)";
    if (operands.size() != 2) return "config set needs exactly one FILE";
    const std::string& file = operands[1];
    const std::u16string name = Utf8ToUtf16(file);
    // The registry holds UTF-16 text: a name that does not survive the conversion would be
    // stored as another name than the file's.
    if (Utf16ToUtf8(name) != file) return "config set: FILE is not valid UTF-8";
    // An empty reason means that the name can be stored. A bad name is thus refused while the line
    // is parsed, before anything reaches the registry.
    if (const std::string reason = UnstorableFileNameReason(name); !reason.empty())
        return "config set: " + reason;
    // The UTF-8 text is kept as typed and converted once more in RunConfig; the round trip above
    // ensures that this loses nothing.
    request.configFile = file;
    return {};
}

std::string ConfigHelpText() {
    return "usage: quorvel35 config\n"
           "       quorvel35 config set FILE\n"
           "       quorvel35 config check [FILE]\n"
           "       quorvel35 --service URL config check | config reload\n"
           "\n"
           "The configuration file that the server loads at its next start, as the chooser dialog\n"
           "Quorvel35WinCEAdmin shows and stores it. Without arguments: the registry value FileName\n"
           "(- when it is not set) and the names chosen before, oldest first. With set: FILE becomes\n"
           "FileName, as typed (a relative name is taken from the server's working directory), and is\n"
           "added to the recent names unless listed already; at most 9 are kept, the oldest go first.\n"
           "Prints the result as config does. With --json one object: {\"fileName\": ..., \"recentFileNames\": [...]}.\n"
           "With check: loads FILE (without it, the file FileName names) as the server would, without\n"
           "starting a server or touching a PLC, and prints every problem with its table and line on\n"
           "standard output; exit status 0 when the file loads whole, 1 when it does not.\n"
           "With --service: check is the running service's check of the file its registry names, and\n"
           "reload checks that file and, when it passes, reloads it (exit status 1 when refused).\n";
}

// The closing line and the exit status depend on LoadsWhole alone; the reports, the summary and
// the HRESULT only explain them. A file that does not load whole gives kExitItemFailed, not
// kExitCallFailed, even when the result is a failure.
int RunConfigCheck(const ClientRequest& request, const ClientEnvironment& environment) {
    const std::u16string file =
        request.configCheckFile ? Utf8ToUtf16(*request.configCheckFile) : ServerSettings::ConfigurationFileName();
    const ConfigurationCheck check = CheckConfigurationFile(file);
    for (const std::string& line : check.reports) environment.out << line << '\n';
    if (check.problem) {
        const std::string summary = FormatTableLoaderMessage(*check.problem);
        // The loader's own message is often the summary already: said once.
        bool told = false;
        // Only an identical line counts as told; a report that differs by one character leaves
        // both in the output.
        for (const std::string& line : check.reports) told = told || line == summary;
        if (!told) environment.out << summary << '\n';
    }
    const bool whole = check.LoadsWhole();
    if (FAILED(check.result)) environment.err << "quorvel35: checking failed: " << DescribeResult(check.result) << '\n';
    environment.out << "Configuration file \"" << Utf16ToUtf8(file) << "\": "
                    << (whole ? "loads whole" : "does not load whole") << '\n';
    environment.out.flush();
    environment.err.flush();
    return whole ? kExitSuccess : kExitItemFailed;
}

int RunConfig(const ClientRequest& request, const ClientEnvironment& environment) {
    if (request.configCheck) return RunConfigCheck(request, environment);
    if (request.configFile) {
        // Tested before Store, so that a refusal leaves nothing behind. Only storing needs this;
        // showing the choice skips it.
        if (const std::string problem = NamedRegistryDirectoryProblem(request); !problem.empty()) {
            environment.err << "quorvel35: " << problem << "; nothing stored\n";
            environment.err.flush();
            return kExitCallFailed;
        }
        // Store works on a choice read just before, so the new name joins the recent names already
        // in the registry instead of replacing them.
        const HRESULT result = ConfigurationChoice::Read().Store(Utf8ToUtf16(*request.configFile));
        if (FAILED(result)) {
            environment.err << "quorvel35: storing FileName failed: " << DescribeResult(result) << '\n';
            if (const std::string problem = RegistryLastProblem(); !problem.empty())
                environment.err << "quorvel35: the registry file: " << problem << '\n';
            environment.err.flush();
            return kExitCallFailed;
        }
    }
    // Reads again rather than echoing the request: after a set, the person sees what the registry
    // now holds.
    PrintChoice(ConfigurationChoice::Read(), request.json, environment.out);
    return kExitSuccess;
}

}  // namespace client
