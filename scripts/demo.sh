#!/usr/bin/env bash
# The server at work on the sample plant: sets up and builds the server, the client and the
# PLC simulator, starts one simulator per PLC of examples/plant.txt with moving memory, and
# watches five items through the client: a scaled pressure, a counter, a bit, a string and a
# simulated sine (until Ctrl-C on a terminal, for 15 seconds otherwise). Meanwhile the OPC UA
# endpoint quorvel35d starts in the background on a free local port; once the watch is over a
# node-opcua client browses it, reads the inlet pressure, writes a value as a user and reads it
# back, and prints data changes for 5 seconds. Then Sparkplug B over MQTT: quorvel35d itself
# publishes the plant to a mosquitto of the demo's own once sparkplug.conf is beside its registry
# and it is told to reload, and a host application subscribed to it prints the births, 3 seconds
# of data and the NDEATH when the file is taken away and the service reloads. Then an alarm:
# the emergency stop is pressed on the simulated PLC while `events` runs and the UA client waits
# for it (and acknowledges it over OPC UA); the client against the running service
# (`--service`, the HTTPS API) acknowledges another condition and lists the service's conditions
# with both acknowledgements kept; then, in-process, `conditions` of a fresh server shows them
# unacknowledged again and `ack` acknowledges one. Uses a registry file, trace and state
# directories of its own and leaves nothing running.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target quorvel35 quorvel35-plcsim TervaneQuorvel35Run quorvel35d -j "$(nproc)"

client=build/default/tools/client/quorvel35
simulator=build/default/tools/plcsim/quorvel35-plcsim
endpoint=build/default/ua/quorvel35d
# The Node that the endpoint runs on (the pinned one), for the demo's UA client too: the
# system's may be too old.
node=node
[ -f "$endpoint" ] && node=$(sed -n "s/.* exec '\([^']*\)' .*/\1/p" "$endpoint")
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel35-demo.XXXXXX")
simulators=()
others=()
endpoint_pid=
mqtt_pids=()  # the Sparkplug part's host, subscriber and broker, while they run
cleanup() {
  for pid in "${mqtt_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${mqtt_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  for pid in "${others[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  if [ -n "$endpoint_pid" ]; then
    kill "$endpoint_pid" 2>/dev/null || true
    wait "$endpoint_pid" 2>/dev/null || true
  fi
  for pid in "${simulators[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${simulators[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# The registry names the sample plant as the configuration file, as an operator would.
export QUORVEL35_REGISTRY="$work/registry.reg"
export KESTRACE_DIR="$work/trace"
cat >"$QUORVEL35_REGISTRY" <<EOF
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tervane\\Quorvel35 DA and Quorvel35 AE\\Configuration]
"FileName"="$PWD/examples/plant.txt"
EOF

# Starts a simulator in the background and waits for its ready line.
start_simulator() {
  local name=$1 port=$2 cpu=$3
  shift 3
  "$simulator" --port "$port" --cpu "$cpu" --no-stdin --quiet "$@" >"$work/$name.out" 2>&1 &
  simulators+=("$!")
  for _ in $(seq 100); do
    if grep -q "listening on" "$work/$name.out"; then
      echo "PLC $name: $(head -n 1 "$work/$name.out")"
      return
    fi
    if ! kill -0 "${simulators[-1]}" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "the simulator for $name did not start:" >&2
  cat "$work/$name.out" >&2
  exit 1
}

# Waits up to 30 seconds for a line matching $2 in file $1 (while process $3, if given, runs);
# fails, and so ends the demo unless the caller handles it, when none comes.
wait_for_line() {
  for _ in $(seq 300); do
    if grep -q "$2" "$1"; then return 0; fi
    if [ -n "${3:-}" ] && ! kill -0 "$3" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "no line \"$2\" in $1:" >&2
  cat "$1" >&2
  return 1
}

# The sample's three PLCs (Devices table: 127.0.0.1, ports 15010 to 15012, CPU numbers 0, 0, 1).
# PumpStation's memory moves: word 10 of type 0x00 is the raw inlet pressure (0..4000 is
# 0..10 bar), word 100 of type 0x02 the heartbeat counter, bit 3 of type 0x00 the door
# contact; words 100 to 107 of type 0xFF hold the station name, two characters per word.
start_simulator PumpStation 15010 0 --control-port 0 \
  --animate "sine 0x00 10 400 3600 20000" \
  --animate "counter 0x02 100 1" \
  --animate "toggle 0x00 3 2000" \
  --set "0xFF 100 0x6f4e 0x7472 0x2068 0x6577 0x6c6c 0x3720"
start_simulator FilterPlant 15011 0
start_simulator Dosing 15012 1

# The OPC UA endpoint takes several seconds to start (the stack loads its standard nodes): it
# starts now and gets ready while the watch below runs. A user of the demo's own state
# directory may write; the password is the demo's. setsid keeps a Ctrl-C that ends the watch
# away from it.
ua_password="quorvel35 demo"
ua_port=$("$node" -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => {
  console.log(s.address().port); s.close(); });')
web_port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => {
  console.log(s.address().port); s.close(); });')
echo "$ua_password" | "$endpoint" --state-dir "$work/ua-state" user add demo >/dev/null
KESTRACE_DIR="$work/ua-trace" setsid "$endpoint" --port "$ua_port" --host 127.0.0.1 \
  --https-port "$web_port" --https-host 127.0.0.1 \
  --registry "$QUORVEL35_REGISTRY" --state-dir "$work/ua-state" >"$work/quorvel35d.out" 2>"$work/quorvel35d.err" &
endpoint_pid=$!

items=(
  PumpStation.Inputs.InletPressure  # a scaled analog value (bar)
  PumpStation.Heartbeat             # a counter
  PumpStation.Inputs.DoorOpen       # a bit
  PumpStation.StationName           # a string
  Dosing.Simulation.Sine            # a simulated signal, computed in the server
)
duration=()
if [ -t 1 ]; then
  echo "Watching five items; press Ctrl-C to stop."
else
  duration=(--for 15)
  echo "Watching five items for 15 seconds."
fi
echo "(item, value, type, quality, timestamp, error; one line per data change)"
echo "\$ $client watch --rate 500 ${duration[*]} ${items[*]}"
status=0
"$client" watch --rate 500 "${duration[@]}" "${items[@]}" || status=$?
echo "watch ended with exit status $status"
if [ "$status" -ne 0 ]; then exit "$status"; fi

# ---- The OPC UA endpoint: the same server over OPC UA to a node-opcua client.
for _ in $(seq 900); do
  if grep -q "^quorvel35d listening on" "$work/quorvel35d.out"; then break; fi
  if ! kill -0 "$endpoint_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if ! grep -q "^quorvel35d listening on" "$work/quorvel35d.out"; then
  echo "quorvel35d did not start:" >&2
  cat "$work/quorvel35d.out" "$work/quorvel35d.err" >&2
  exit 1
fi
ua_url="opc.tcp://127.0.0.1:$ua_port"
echo
echo "The operator page, while the demo runs: https://127.0.0.1:$web_port/ (a self-made certificate:"
echo "accept it once), user \"demo\", password \"$ua_password\"."
echo
echo "The OPC UA endpoint: quorvel35d (started in the background at the beginning) serves the same"
echo "server at $ua_url. A node-opcua client browses it, shows the server's status, reads the"
echo "scaled inlet pressure from the PLC, writes the valve flow (square-root scaled, m³/h) as the"
echo "user \"demo\" that the demo created in its own state directory, reads it back, and prints"
echo "the pressure's data changes for 5 seconds."
echo "\$ QUORVEL35_UA_PASSWORD=... node ua/demo/ua_client.mjs --url $ua_url --user demo --write PumpStation.Outputs.ValvePosition=60 --for 5"
QUORVEL35_UA_PASSWORD="$ua_password" "$node" ua/demo/ua_client.mjs --url "$ua_url" --user demo \
  --write PumpStation.Outputs.ValvePosition=60 --for 5 || status=$?
echo "the UA client ended with exit status $status"
if [ "$status" -ne 0 ]; then
  cat "$work/quorvel35d.err" >&2
  exit "$status"
fi
# ---- Sparkplug B over MQTT: the same plant published as an edge node to an MQTT server.
# The demo's own mosquitto: loopback only, nothing kept on disk, its log in the demo's folder.
mqtt_port=$("$node" -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => {
  console.log(s.address().port); s.close(); });')
cat >"$work/mosquitto.conf" <<EOF
persistence false
log_dest stderr
log_type error
log_type warning
log_type notice
log_type information
log_type subscribe
listener $mqtt_port 127.0.0.1
allow_anonymous true
EOF
/usr/sbin/mosquitto -c "$work/mosquitto.conf" 2>"$work/mosquitto.log" &
broker_pid=$!
mqtt_pids+=("$broker_pid")
wait_for_line "$work/mosquitto.log" " running" "$broker_pid"
# The edge node's settings, beside the registry file, where quorvel35d looks for them.
sparkplug_conf="$(dirname "$QUORVEL35_REGISTRY")/sparkplug.conf"
cat >"$work/sparkplug.conf.new" <<EOF
group_id = Plant
edge_node_id = Quorvel35-demo
server = mqtt://127.0.0.1:$mqtt_port
rate_ms = 500
EOF
# The service's reloads so far, to wait for the next one's line.
reloads() { grep -c "^quorvel35d: reloaded:\|^quorvel35d: reload refused" "$work/quorvel35d.out" || true; }
wait_for_reload() {
  for _ in $(seq 300); do
    if [ "$(reloads)" -gt "$1" ]; then return 0; fi
    sleep 0.1
  done
  echo "quorvel35d did not reload:" >&2
  cat "$work/quorvel35d.out" >&2
  return 1
}
echo
echo "Sparkplug B over MQTT: quorvel35d itself runs the edge node, on the same service core as the"
echo "OPC UA endpoint (the PLCs are polled once), as soon as sparkplug.conf is beside its registry"
echo "file. The demo writes it and tells the service to reload (SIGHUP), which reads it too; the"
echo "node then publishes the plant as Plant/Quorvel35-demo to a mosquitto of the demo's own at"
echo "mqtt://127.0.0.1:$mqtt_port (no primary host: it publishes as soon as it is connected):"
sed 's/^/    /' "$work/sparkplug.conf.new"
echo "A host application subscribed to spBv1.0/# decodes with Eclipse Tahu's payload package: the"
echo "births (a device per PLC), 3 seconds of data (device, metric, value, quality), and the NDEATH"
echo "that the node sends when the file is taken away and the service reloads again."
echo "\$ mosquitto_sub -h 127.0.0.1 -p $mqtt_port -i quorvel35-demo-host -t 'spBv1.0/#' -F '%t %x' | node scripts/sparkplug_subscriber.cjs"
echo "\$ cp sparkplug.conf $sparkplug_conf; kill -HUP $endpoint_pid"
mkfifo "$work/mqtt.fifo"
"$node" scripts/sparkplug_subscriber.cjs <"$work/mqtt.fifo" >"$work/host.out" 2>&1 &
host_pid=$!
mqtt_pids+=("$host_pid")
mosquitto_sub -h 127.0.0.1 -p "$mqtt_port" -i quorvel35-demo-host -t 'spBv1.0/#' -F '%t %x' \
  >"$work/mqtt.fifo" 2>"$work/mosquitto_sub.err" &
subscriber_pid=$!
mqtt_pids+=("$subscriber_pid")
wait_for_line "$work/mosquitto.log" "quorvel35-demo-host 0 spBv1.0/#" "$subscriber_pid"
tail -n +1 -f --pid="$host_pid" "$work/host.out" &
tail_pid=$!
mqtt_pids+=("$tail_pid")
before=$(reloads)
mv "$work/sparkplug.conf.new" "$sparkplug_conf"
kill -HUP "$endpoint_pid"
wait_for_line "$work/host.out" "^DBIRTH" "$endpoint_pid" || { cat "$work/quorvel35d.out" >&2; exit 1; }
wait_for_reload "$before"
sleep 3
before=$(reloads)
rm "$sparkplug_conf"
kill -HUP "$endpoint_pid"
wait_for_line "$work/host.out" "^NDEATH"
wait_for_reload "$before"
# The host ends with its input: at the subscriber's end.
kill "$subscriber_pid"
wait "$subscriber_pid" 2>/dev/null || true
wait "$host_pid" || status=$?
wait "$tail_pid" 2>/dev/null || true
kill "$broker_pid"
wait "$broker_pid" || true
mqtt_pids=()
echo "What the service's log said of it (quorvel35d: sparkplug: ...):"
grep "^quorvel35d: sparkplug: \|^quorvel35d: SIGHUP" "$work/quorvel35d.out" | sed 's/^/    /'
echo "the host and mosquitto are stopped; quorvel35d serves on"
if [ "$status" -ne 0 ]; then exit "$status"; fi

# Ends the endpoint (SIGTERM: UA sessions told, groups removed, PLC connections closed).
stop_endpoint() {
  kill -TERM "$endpoint_pid"
  wait "$endpoint_pid" || status=$?
  endpoint_pid=
  if [ "$status" -ne 0 ]; then
    cat "$work/quorvel35d.err" >&2
    exit "$status"
  fi
}

# ---- An alarm: the emergency stop (bit 4 of type 0x00 on PumpStation; digital alarm
# definition 1, severity 900, acknowledgement required).
control_port=$(sed -n 's/^control port [0-9.]*:\([0-9]*\)$/\1/p' "$work/PumpStation.out" | head -n 1)
# One control command to the PumpStation simulator, one reply line.
plc() {
  local reply
  exec 3<>"/dev/tcp/127.0.0.1/$control_port"
  echo "$*" >&3
  read -r reply <&3
  exec 3>&-
  case "$reply" in ok*) ;; *) echo "simulator: $* -> $reply" >&2; exit 1 ;; esac
}
# The pressure stands still at 5 bar, in its normal band, so that only the stop raises an alarm.
plc animate clear
plc set 0x00 10 2000

echo
echo "The emergency stop's alarm over OPC UA: the UA client waits on the Server object's events"
echo "for it to go active and acknowledges it as \"demo\" (it is pressed below)."
echo "\$ QUORVEL35_UA_PASSWORD=... node ua/demo/ua_client.mjs --url $ua_url --user demo --alarm PumpStation.Inputs.EmergencyStop --for 60"
: >"$work/ua-alarm.out"
QUORVEL35_UA_PASSWORD="$ua_password" "$node" ua/demo/ua_client.mjs --url "$ua_url" --user demo \
  --alarm PumpStation.Inputs.EmergencyStop --for 60 >"$work/ua-alarm.out" 2>&1 &
ua_alarm=$!
others+=("$ua_alarm")
wait_for_line "$work/ua-alarm.out" "^Waiting up to"

echo
echo "Alarms and events. Each command starts a server of its own, whose alarm side evaluates"
echo "every condition afresh: events shows the first evaluation, then the emergency stop being"
echo "pressed on the PLC. (source, time, message, category, severity, condition, sub-condition,"
echo "change mask, new state, attributes)"
echo "\$ $client events --source 'PumpStation.Inputs.*'"
: >"$work/events.out"  # there before tail looks for it
"$client" events --source 'PumpStation.Inputs.*' >>"$work/events.out" 2>&1 &
events=$!
others+=("$events")
tail -n +1 -f --pid="$events" "$work/events.out" &
others+=("$!")
wait_for_line "$work/events.out" "Emergency stop released"
echo "(the emergency stop is pressed: setbit 0x00 4 1)"
plc setbit 0x00 4 1
wait_for_line "$work/events.out" "Emergency stop pressed"
kill -INT "$events"
wait "$events" || status=$?
wait "${others[-1]}" 2>/dev/null || true
if [ "$status" -ne 0 ]; then exit "$status"; fi

echo
echo "Meanwhile over OPC UA (the endpoint's own alarm side saw the same PLC):"
wait "$ua_alarm" || status=$?
grep -v "NODE-OPCUA-W\|security-revert" "$work/ua-alarm.out" || true
echo "the UA client ended with exit status $status"

# The client against the running service: what it acknowledges stays acknowledged, since the
# service keeps one alarm side for everybody (an in-process command's server ends with it).
service_client=("$client" --service "https://127.0.0.1:$web_port" --insecure --user demo)
shown_service="$client --service https://127.0.0.1:$web_port --insecure --user demo"
echo
echo "The command-line client against the running service (its HTTPS API, logged in as demo;"
echo "the password comes from QUORVEL35_PASSWORD): the dosing pump's condition, acknowledged, and"
echo "the service's conditions afterwards, where the acknowledgement stays."
echo "\$ $shown_service ack --comment 'seen from the client' Dosing.Chemicals.PumpRunning DIGITAL_EXCEPTION"
QUORVEL35_PASSWORD="$ua_password" "${service_client[@]}" ack --comment 'seen from the client' \
  Dosing.Chemicals.PumpRunning DIGITAL_EXCEPTION || status=$?
echo "\$ $shown_service conditions"
QUORVEL35_PASSWORD="$ua_password" "${service_client[@]}" conditions || status=$?
if [ "$status" -ne 0 ]; then exit "$status"; fi
stop_endpoint

echo
echo "The conditions of a fresh server once every one has its first value (source, condition,"
echo "active, acknowledged, sub-condition, severity, message, time, quality):"
echo "\$ $client conditions"
"$client" conditions || status=$?
echo
echo "The acknowledgement, and the condition's state after it with the result:"
echo "\$ $client ack --comment 'checked on site' PumpStation.Inputs.EmergencyStop DIGITAL_EXCEPTION"
"$client" ack --comment 'checked on site' PumpStation.Inputs.EmergencyStop DIGITAL_EXCEPTION || status=$?
exit "$status"
