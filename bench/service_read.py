#!/usr/bin/env python3
"""A read of one item through `quorvel35 --service` beside the in-process read, in one run.

On the sample plant's simulators (free ports, a plant copy and registry of its own, as the
end-to-end tests make them) it starts quorvel35d with its local socket, then times whole client
processes, from start to exit: READS reads of PumpStation.Heartbeat from the device through the
service, and INPROCESS in-process reads of the same item (each starts and stops a server of its
own). It prints the median, minimum and maximum of each and their ratio, and fails (exit 1)
when a read fails or brings another value than the simulator holds.

    bench/service_read.py --client build/default/tools/client/quorvel35 \
        --simulator build/default/tools/plcsim/quorvel35-plcsim --daemon build/default/ua/quorvel35d \
        --plant examples/plant.txt [--reads 50] [--inprocess 5]
"""

import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import client_e2e  # noqa: E402
from client_e2e import DEVICES, LineReader, Simulator, write_plant_copy, write_registry  # noqa: E402

ITEM = "PumpStation.Heartbeat"
VALUE = "4242"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def timed(command, environment):
    start = time.perf_counter()
    completed = subprocess.run(command, env=environment, capture_output=True, text=True, timeout=120,
                               stdin=subprocess.DEVNULL)
    elapsed = (time.perf_counter() - start) * 1000.0
    fields = completed.stdout.split("\t")
    if completed.returncode != 0 or len(fields) < 2 or fields[1] != VALUE:
        raise RuntimeError("%s: exit %d, %r %r" % (" ".join(command), completed.returncode, completed.stdout, completed.stderr))
    return elapsed


def summary(name, times):
    return "%-22s n=%-3d median %8.1f ms  min %8.1f ms  max %8.1f ms" % (name, len(times), statistics.median(times),
                                                                     min(times), max(times))


def main():
    parser = argparse.ArgumentParser()
    for name in ("--client", "--simulator", "--daemon", "--plant"):
        parser.add_argument(name, required=True)
    parser.add_argument("--reads", type=int, default=50)
    parser.add_argument("--inprocess", type=int, default=5)
    arguments = parser.parse_args()
    client_e2e.SIMULATOR = arguments.simulator
    directory = tempfile.mkdtemp(prefix="quorvel35-bench-")
    simulators = []
    daemon = None
    try:
        for name, cpu in DEVICES:
            simulators.append(Simulator(cpu, ["set 0x02 100 " + VALUE] if name == "PumpStation" else ()))
        configuration = os.path.join(directory, "plant.txt")
        write_plant_copy(arguments.plant, configuration, [simulator.port for simulator in simulators])
        registry = os.path.join(directory, "registry.reg")
        write_registry(registry, configuration)
        environment = dict(os.environ, QUORVEL35_REGISTRY=registry, KESTRACE_DIR=os.path.join(directory, "trace"))
        environment.pop("QUORVEL35_SERVICE", None)
        state = os.path.join(directory, "state")
        os.mkdir(state, 0o700)
        socket_path = os.path.join(state, "quorvel35d.sock")
        daemon = subprocess.Popen([arguments.daemon, "--port", str(free_port()), "--host", "127.0.0.1", "--registry", registry,
                                   "--state-dir", state, "--local-socket", socket_path], env=environment,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
        reader = LineReader(daemon.stdout)
        while True:
            line = reader.next(60)
            if line is None:
                raise RuntimeError("quorvel35d did not start")
            if line.startswith("quorvel35d listening on "):
                break
        service = [arguments.client, "--service", "unix:" + socket_path, "read", ITEM]
        timed(service, environment)  # the service's first read connects its read group's item
        service_times = [timed(service, environment) for _ in range(arguments.reads)]
        inprocess_times = [timed([arguments.client, "read", ITEM], environment) for _ in range(arguments.inprocess)]
        print(summary("quorvel35 --service", service_times))
        print(summary("quorvel35 in-process", inprocess_times))
        print("in-process / service median: %.0f" % (statistics.median(inprocess_times) / statistics.median(service_times)))
        return 0
    except Exception as err:  # a failed read fails the benchmark
        print("service_read: %s" % err, file=sys.stderr)
        return 1
    finally:
        if daemon is not None and daemon.poll() is None:
            os.kill(daemon.pid, signal.SIGTERM)
            daemon.wait(timeout=60)
        for simulator in simulators:
            simulator.stop()
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
