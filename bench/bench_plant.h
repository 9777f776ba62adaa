// What the benchmarks set up before they measure, written once: a scratch folder of the run's
// own that holds the registry and the trace, simulated PLCs as child processes (so that this
// process's CPU and memory are the server's), the plant file on those PLCs and the registry
// entry that names it, the plant's item identifiers, and the large generated plant of the
// configuration benchmarks. Everything is taken down again when its object goes, on every
// path out of the program, simulators by their process ids.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/simulator_process.h"

#ifndef QUORVEL35_PLCSIM
#define QUORVEL35_PLCSIM "quorvel35-plcsim"
#endif

namespace bench_support {

// The options of the end-to-end programs: --plcsim PATH, --seconds N and --samples N (each N
// at least 1), given as pairs; a program reads its further options itself.
struct EndToEndOptions {
    std::string plcsim = QUORVEL35_PLCSIM;
    int seconds = 10;
    int samples = 300;
};
// These programs talk to their children through pipes and sockets: a child that ended must
// not end the program with SIGPIPE, so that it can say what went wrong.
inline EndToEndOptions ParseEndToEndOptions(int argc, char** argv) {
    EndToEndOptions options;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--plcsim") == 0) options.plcsim = argv[i + 1];
        if (std::strcmp(argv[i], "--seconds") == 0) options.seconds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--samples") == 0) options.samples = std::max(1, std::atoi(argv[i + 1]));
    }
    signal(SIGPIPE, SIG_IGN);
    return options;
}

// quorvel35-<name>-<process id> in the temporary directory. The server reads its registry from
// registry.reg in it (which does not exist until NameConfiguration writes it: every setting at
// its default) and writes its trace there.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& name)
        : path_(std::filesystem::temp_directory_path() / ("quorvel35-" + name + "-" + std::to_string(getpid()))) {
        std::filesystem::create_directories(path_);
        setenv("QUORVEL35_REGISTRY", Registry().c_str(), 1);
        setenv("KESTRACE_DIR", path_.c_str(), 1);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path Registry() const { return path_ / "registry.reg"; }

    // Writes `text` into the file `name` of the folder; its path, or an empty one (with the
    // reason on standard error) when it could not be written.
    std::filesystem::path Write(const std::string& name, const std::string& text) const {
        const std::filesystem::path file = path_ / name;
        std::ofstream out(file, std::ios::binary);
        out << text;
        out.close();
        if (out.fail()) {
            std::fprintf(stderr, "cannot write %s\n", file.c_str());
            return {};
        }
        return file;
    }
    // The registry names `configuration` as the file the server loads.
    bool NameConfiguration(const std::filesystem::path& configuration) const {
        return !Write(Registry().filename().string(),
                      "Windows Registry Editor Version 5.00\r\n\r\n"
                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tervane\\Quorvel35 DA and Quorvel35 AE\\Configuration]\r\n"
                      "\"FileName\"=\"" +
                          configuration.string() + "\"\r\n")
                    .empty();
    }

private:
    std::filesystem::path path_;
};

// The identifier of word `word` of PLC `device` (from 0) in PlantText's plant.
inline std::string WordItemId(int device, DWORD word) {
    return "PLC" + std::to_string(device + 1) + ".W" + std::to_string(word);
}

// Simulator child processes, stopped when this goes.
class SimulatorProcesses {
public:
    SimulatorProcesses() = default;
    ~SimulatorProcesses() {
        for (Simulator& simulator : simulators_) {
            close(simulator.input);
            kill(simulator.pid, SIGTERM);
            waitpid(simulator.pid, nullptr, 0);
            if (simulator.output != nullptr) std::fclose(simulator.output);
        }
    }
    SimulatorProcesses(const SimulatorProcesses&) = delete;
    SimulatorProcesses& operator=(const SimulatorProcesses&) = delete;

    // Starts `count` simulators of `program` on ephemeral ports, animations ticking every
    // `tickMs` (0: none); false (with the reason on standard error) when one did not start.
    bool Start(const std::string& program, int count, int tickMs) {
        for (int k = 0; k < count; ++k) {
            Simulator simulator;
            const bool started = StartSimulator(program, tickMs, simulator);
            if (simulator.pid > 0) simulators_.push_back(simulator);
            if (!started) {
                std::fprintf(stderr, "cannot start %s\n", program.c_str());
                return false;
            }
        }
        return true;
    }

    // A counter (step 1) on each of words 0 to `words` - 1 of memory type 2 (area 5) of every
    // simulator, so that each scan reads values the last one did not. The commands go out in one
    // stream and the replies are taken after; false when a simulator refused one.
    bool AnimateCounters(DWORD words) {
        for (Simulator& simulator : simulators_) {
            for (DWORD i = 0; i < words; ++i) SendCommand(simulator, "animate counter 2 " + std::to_string(i) + " 1");
            for (DWORD i = 0; i < words; ++i) {
                if (TakeReply(simulator).rfind("ok", 0) != 0) {
                    std::fprintf(stderr, "the simulator refused an animation\n");
                    return false;
                }
            }
        }
        return true;
    }

    std::vector<Simulator>& All() { return simulators_; }
    Simulator& operator[](std::size_t index) { return simulators_[index]; }
    std::size_t Count() const { return simulators_.size(); }
    // The requests every simulator has answered so far, together.
    unsigned long long Requests() {
        unsigned long long total = 0;
        for (Simulator& simulator : simulators_) total += RequestsOf(simulator);
        return total;
    }

private:
    std::vector<Simulator> simulators_;
};

// The end-to-end set-up: the scratch folder, one simulator per PLC, and PlantText's plant on
// them in the folder's plant.txt. Declared before the server it serves, so that the server has
// gone before the simulators stop and the folder is removed.
class SimulatedPlant {
public:
    explicit SimulatedPlant(const std::string& name) : scratch_(name) {}

    // `plcs` simulators (animations ticking every `tickMs`) and the plant: model `modelKey`,
    // words 0 to `words` - 1 of area 5 as items "W<i>" and, with a `lastWordName`, word `words`
    // as that item. With `nameInRegistry` the registry names the plant file; without, the
    // registry stays absent (every setting at its default) for a caller that loads the file
    // itself. False (with the reason on standard error) when anything failed.
    bool Start(const std::string& program, int plcs, int tickMs, int modelKey, DWORD words,
               const char* lastWordName = nullptr, bool nameInRegistry = true) {
        if (!simulators_.Start(program, plcs, tickMs)) return false;
        file_ = scratch_.Write("plant.txt", PlantText(simulators_.All(), modelKey, words, lastWordName));
        if (file_.empty()) return false;
        return !nameInRegistry || scratch_.NameConfiguration(file_);
    }

    // Start, and a counter on each of the words (see AnimateCounters).
    bool StartAnimated(const std::string& program, int plcs, int tickMs, int modelKey, DWORD words) {
        return Start(program, plcs, tickMs, modelKey, words) && simulators_.AnimateCounters(words);
    }

    const ScratchFolder& Scratch() const { return scratch_; }
    SimulatorProcesses& Simulators() { return simulators_; }
    Simulator& operator[](std::size_t index) { return simulators_[index]; }
    const std::filesystem::path& File() const { return file_; }

private:
    ScratchFolder scratch_;
    SimulatorProcesses simulators_;
    std::filesystem::path file_;
};

// A large plant written by examples/generate_config.py, run with python3 from the source tree
// (nothing is fetched), in a file of the run's own that goes with this object.
class GeneratedPlant {
public:
    GeneratedPlant() = default;
    ~GeneratedPlant() {
        std::error_code ignored;
        for (const auto& file : files_) std::filesystem::remove(file, ignored);
    }
    GeneratedPlant(const GeneratedPlant&) = delete;
    GeneratedPlant& operator=(const GeneratedPlant&) = delete;

    static std::filesystem::path GeneratorScript() {
        return std::filesystem::path(QUORVEL35_SOURCE_DIR) / "examples" / "generate_config.py";
    }

    // Writes `devices` PLCs of `items` data items each, in `encoding` (null: the generator's
    // own default), into quorvel35-<name>-<process id>.txt in the temporary directory; its
    // path, or an empty one (with the reason on standard error) when the generator failed.
    std::filesystem::path Generate(const std::string& name, int devices, int items, const char* encoding) {
        const std::filesystem::path file =
            std::filesystem::temp_directory_path() / ("quorvel35-" + name + "-" + std::to_string(getpid()) + ".txt");
        files_.push_back(file);
        std::string command = "python3 '" + GeneratorScript().string() + "' --devices " + std::to_string(devices) +
                              " --items " + std::to_string(items);
        if (encoding != nullptr) command += std::string(" --encoding ") + encoding;
        command += " --output '" + file.string() + "'";
        if (std::system(command.c_str()) != 0 || !std::filesystem::exists(file)) {
            std::fprintf(stderr, "could not generate the configuration with %s (python3 is needed)\n",
                         GeneratorScript().string().c_str());
            return {};
        }
        return file;
    }

private:
    std::vector<std::filesystem::path> files_;
};

// Takes --config-file=PATH (a configuration to use instead of a generated one) out of the
// arguments, so that Google Benchmark does not refuse it; the path, or "" without one.
inline std::string TakeConfigFileOption(int& argc, char** argv) {
    constexpr std::string_view kOption = "--config-file=";
    std::string file;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument.starts_with(kOption))
            file = std::string(argument.substr(kOption.size()));
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    return file;
}

// What this process spent over a window in which the program only sleeps (so its own pacing
// costs nothing): the CPU seconds, user and system, and the window's length in seconds.
struct CpuWindow {
    double cpuSeconds = 0;
    double seconds = 0;
    double CpuPerSecond() const { return seconds > 0 ? cpuSeconds / seconds : 0; }
};
inline CpuWindow SleepAndMeasureCpu(int seconds) {
    const double cpuBefore = OwnCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpuAfter = OwnCpuSeconds();
    return {cpuAfter - cpuBefore, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

// The resident set of this process in bytes.
inline long long ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    long long pages = 0;
    long long resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace bench_support
