#!/usr/bin/env bash
# indi_kyrane under a real indiserver, driven by INDI's own command-line clients, against the
# emulated photometer. Run as: indi_driver_test.sh BIN_DIR CASE
# The script enters a network namespace of its own that has only loopback (indiserver listens on
# every address), so the server's port is private; clients run in the same namespace.
set -euo pipefail
[ -n "${KYRANE_TRACE:-}" ] && set -x

if [ -z "${KYRANE_IN_NETNS:-}" ]; then
  KYRANE_IN_NETNS=1 exec unshare -n "$BASH" "$0" "$@"
fi
ip link set lo up

BIN=$1
CASE=$2
DEV="Kyrane Photometer"
PORT=7624 # free: the namespace is new
LIGHT=10000 # the emulator's steady light value
WORK=$(mktemp -d)
export HOME=$WORK # the data folder, the station profiles and INDI's configuration
export PATH=$BIN:$PATH
EMULATOR=""
SERVER=""

cleanup() {
  local status=$?
  # A process stopped by its signal has a non-zero status of its own: not the test's.
  if [ -n "$SERVER" ]; then kill "$SERVER" 2>/dev/null; wait "$SERVER" 2>/dev/null || true; fi
  if [ -n "$EMULATOR" ]; then kill "$EMULATOR" 2>/dev/null; wait "$EMULATOR" 2>/dev/null || true; fi
  if [ $status -ne 0 ]; then
    echo "--- server log"; cat "$WORK/server.log" 2>/dev/null || true
    echo "--- emulator log"; cat "$WORK/emulator.log" 2>/dev/null || true
  fi
  rm -rf "$WORK"
  exit $status
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Waits for a line in a growing file (tail -f follows it as it is written).
await_line() { # FILE PATTERN SECONDS
  timeout "$3" grep -m1 -q -- "$2" <(tail -n +1 -f "$1") || fail "no '$2' in $1"
}

start_emulator() { # OPTIONS...
  start_emulator_light --light $LIGHT --rate 20 "$@"
}

# The emulator's own light when no --light is given: it swings between 1e6 and 7e6 every 3000
# frames.
start_emulator_light() { # OPTIONS...
  : > "$WORK/emulator.log"
  "$BIN/kyrane-emulator" --link "$WORK/ttyPHOTOMETER" "$@" > "$WORK/emulator.log" 2>&1 &
  EMULATOR=$!
  await_line "$WORK/emulator.log" "Photometer emulated on" 10
}

stop_emulator() {
  kill "$EMULATOR"
  wait "$EMULATOR" || true
  EMULATOR=""
}

start_server() {
  : > "$WORK/server.log"
  indiserver -v -p $PORT indi_kyrane > "$WORK/server.log" 2>&1 &
  SERVER=$!
  await_line "$WORK/server.log" "listening to port $PORT" 10
}

# Stops the server and waits for its driver to end too: a driver still running (a slow machine,
# an emulated one) could still be writing its configuration while the next server's driver
# reads it.
stop_server() {
  local driver
  driver=$(pgrep -P "$SERVER" || true)
  kill "$SERVER"
  wait "$SERVER" || true
  SERVER=""
  for pid in $driver; do
    timeout 30 tail --pid="$pid" -f /dev/null || fail "the driver $pid did not end"
  done
}

# Waits (up to SECONDS) until the expression holds: indi_eval -w follows the property updates.
await() { # EXPRESSION [SECONDS]
  indi_eval -p $PORT -w -t "${2:-15}" "$1" > /dev/null || fail "never true: $1"
}

get() { # PROPERTY.ELEMENT
  indi_getprop -p $PORT -t 15 -1 "$DEV.$1"
}

set_prop() { # PROPERTY.ELEMENTS=VALUES
  indi_setprop -p $PORT "$DEV.$1"
}

connect() {
  await "\"$DEV.CONNECTION.CONNECT\"==0"
  set_prop "DEVICE_PORT.PORT=$WORK/ttyPHOTOMETER"
  set_prop "CONNECTION.CONNECT=On"
  await "\"$DEV.CONNECTION.CONNECT\"==1"
  set_prop "WEATHER_UPDATE.PERIOD=1"
}

case $CASE in
readings)
  # Connect, read the figures the emulator sends, calibrate, judge the sky, keep the settings.
  start_emulator
  start_server
  connect
  [ "$(get PHOTOMETER_IDENTITY.IDENTITY)" = "0042" ] || fail "identity"
  await "\"$DEV.PHOTOMETER_MEMORY.RECORDS\"==3000 && \"$DEV.PHOTOMETER_MEMORY.RECORDING_TIME_LEFT\"==16747"
  [ "$(get PHOTOMETER_SEQUENCE.SEQUENCE_DAY)" = "2017-01-01" ] || fail "sequence day"
  [ "$(get PHOTOMETER_SEQUENCE.SEQUENCE_END)" = "11:00:00" ] || fail "sequence end"
  await "\"$DEV.SKY_QUALITY.SAMPLES\">0 && \"$DEV.SKY_QUALITY.SENSOR_COUNTS\"==$LIGHT && \"$DEV.SKY_QUALITY.SENSOR_COUNTS_MIN\"==$LIGHT && \"$DEV.SKY_QUALITY.SENSOR_COUNTS_MAX\"==$LIGHT"
  # No zero point yet: no sky brightness, and a sky that is never called safe.
  [ "$(get SKY_QUALITY.SKY_BRIGHTNESS | tr -d ' ')" = "nan" ] || fail "brightness without a zero point"
  await "\"$DEV.WEATHER_STATUS.WEATHER_SQM\"==3"

  # 31 - 2.5 log10(10000) = 21.00, inside the default range 18.5 to 28.5.
  set_prop "ZERO_POINT.ZERO_POINT=31"
  await "\"$DEV.SKY_QUALITY.SKY_BRIGHTNESS\">20.999"
  await "\"$DEV.SKY_QUALITY.SKY_BRIGHTNESS\"<21.001"
  await "\"$DEV.WEATHER_PARAMETERS.WEATHER_SQM\">20.999"
  await "\"$DEV.WEATHER_PARAMETERS.WEATHER_SQM\"<21.001"
  await "\"$DEV.WEATHER_STATUS.WEATHER_SQM\"==1"
  grep -qx "\[0000042\]" "$WORK/KyraneData/stations.ini" || fail "no station profile"
  grep -q "^zeropoint = $(date -u +%F) 31" "$WORK/KyraneData/stations.ini" || fail "zero point not saved"
  # A sky brighter than the range: Alert; back inside: Ok.
  set_prop "WEATHER_SQM.MIN_OK;MAX_OK=21.5;28.5"
  await "\"$DEV.WEATHER_STATUS.WEATHER_SQM\"==3 && \"$DEV.WEATHER_STATUS._STATE\"==3"
  set_prop "WEATHER_SQM.MIN_OK;MAX_OK=19;28.5"
  await "\"$DEV.WEATHER_STATUS.WEATHER_SQM\"==1"

  # Every sample went to the live recording, as with the window.
  file=$(get PHOTOMETER_LINK.RECORDING_FILE)
  case $file in "$WORK/KyraneData/live/"*_0042.csv) ;; *) fail "recording file $file" ;; esac
  await_line "$file" ";0*$LIGHT[[:space:]]*\$" 5

  # Saved the INDI way and loaded by a new server: the port, the period and the range.
  # The property's state may be Ok already (from the load at start), so the file is awaited:
  # removed first, then written again with the port.
  config="$WORK/.indi/${DEV}_config.xml"
  rm -f "$config"
  set_prop "CONFIG_PROCESS.CONFIG_SAVE=On"
  timeout 30 sh -c 'until grep -qF "$1" "$2" 2>/dev/null; do sleep 0.2; done' - \
    "$WORK/ttyPHOTOMETER" "$config" || fail "configuration not saved in $config"
  await "\"$DEV.CONFIG_PROCESS._STATE\"==1"
  set_prop "CONNECTION.DISCONNECT=On"
  await "\"$DEV.CONNECTION.DISCONNECT\"==1"
  stop_server
  # An older zero point added by hand below today's, out of date order: today's still holds.
  echo "zeropoint = 2017-01-01 25" >> "$WORK/KyraneData/stations.ini"
  start_server
  await "\"$DEV.CONNECTION.CONNECT\"==0"
  port=$(get DEVICE_PORT.PORT || true)
  [ "$port" = "$WORK/ttyPHOTOMETER" ] || fail "port not reloaded: '$port'"
  set_prop "CONNECTION.CONNECT=On"
  await "\"$DEV.CONNECTION.CONNECT\"==1"
  await "\"$DEV.WEATHER_SQM.MIN_OK\"==19 && \"$DEV.WEATHER_UPDATE.PERIOD\"==1"
  # The zero point comes back from the station profile: the one of the latest date.
  await "\"$DEV.ZERO_POINT.ZERO_POINT\"==31"
  await "\"$DEV.SKY_QUALITY.SKY_BRIGHTNESS\">20.999"
  await "\"$DEV.SKY_QUALITY.SKY_BRIGHTNESS\"<21.001"
  ;;

unplug)
  # The adapter is pulled out during monitoring and plugged back in 1.5 s later: an alert, then
  # the driver reconnects by itself and the recording goes on in the same file.
  start_emulator --unplug-after 2000 --replug-after 1500
  start_server
  connect
  await "\"$DEV.SKY_QUALITY.SENSOR_COUNTS\"==$LIGHT"
  file=$(get PHOTOMETER_LINK.RECORDING_FILE)
  # Watched from before the unplug (about 10 s of frames in), so the alert cannot pass unseen.
  await "\"$DEV.CONNECTION._STATE\"==3 && \"$DEV.WEATHER_STATUS.WEATHER_SQM\"==3" 30
  [ -n "$(get PHOTOMETER_LINK.LAST_LOSS)" ] || fail "loss not noted"
  await "\"$DEV.CONNECTION._STATE\"==1" 20
  [ -n "$(get PHOTOMETER_LINK.LAST_RECONNECTION)" ] || fail "reconnection not noted"
  await "\"$DEV.SKY_QUALITY._STATE\"==1 && \"$DEV.SKY_QUALITY.SENSOR_COUNTS\"==$LIGHT"
  [ "$(get PHOTOMETER_LINK.RECORDING_FILE)" = "$file" ] || fail "a new recording file"
  # A sample measured after the reconnection reaches the same file (stamps in hundredths).
  stamp=$(get SKY_QUALITY.SENSOR_TIME | awk '{ printf "%d", $1 * 100 + 0.5 }')
  await_line "$file" "^0*$stamp;" 5
  ;;

no-answer)
  # A photometer that never answers: the connection fails with an alert after the handshake's
  # time limit, and the driver answers clients all the while.
  start_emulator --silent
  start_server
  await "\"$DEV.CONNECTION.CONNECT\"==0"
  set_prop "DEVICE_PORT.PORT=$WORK/ttyPHOTOMETER"
  set_prop "CONNECTION.CONNECT=On"
  await "\"$DEV.CONNECTION._STATE\"==2" 5
  [ "$(get DEVICE_PORT.PORT)" = "$WORK/ttyPHOTOMETER" ] || fail "driver busy during the handshake"
  await "\"$DEV.CONNECTION._STATE\"==3 && \"$DEV.CONNECTION.DISCONNECT\"==1" 10
  # Nothing of a connected photometer is offered.
  if get SKY_QUALITY.SENSOR_COUNTS > /dev/null 2>&1; then fail "readings without a photometer"; fi
  ;;

steadiness)
  # The sky's steadiness over the last window of samples: a steady light is a clear sky, a light
  # that swings as a passing cloud makes it turns the parameter Alert while the sky stays dark.
  start_emulator
  start_server
  connect
  set_prop "STEADINESS_WINDOW.WINDOW=0.5"
  # No zero point, no figure: never called steady.
  await "\"$DEV.WEATHER_STATUS.WEATHER_SKY_STEADINESS\"==3"
  await "\"$DEV.WEATHER_PARAMETERS.WEATHER_SKY_STEADINESS\"==99"
  # 38 - 2.5 log10(10000) = 28.0: dark, and steady once half a window (15 s) has come.
  set_prop "ZERO_POINT.ZERO_POINT=38"
  await "\"$DEV.WEATHER_PARAMETERS.WEATHER_SKY_STEADINESS\"<0.0001" 30
  await "\"$DEV.WEATHER_STATUS.WEATHER_SKY_STEADINESS\"==1 && \"$DEV.WEATHER_STATUS.WEATHER_SQM\"==1 && \"$DEV.WEATHER_STATUS._STATE\"==1"
  # Clouds: the light swings by two magnitudes (20.9 to 23.0 mag/arcsec², still dark).
  set_prop "CONNECTION.DISCONNECT=On"
  await "\"$DEV.CONNECTION.DISCONNECT\"==1"
  stop_emulator
  start_emulator_light --rate 50 # a swing a minute: the window holds half of one
  set_prop "CONNECTION.CONNECT=On"
  await "\"$DEV.CONNECTION.CONNECT\"==1"
  # A figure once the window is filled (it stays below 99 until the next connection), then past
  # the limit (indi_eval waits for ever on an element named twice in one expression).
  await "\"$DEV.WEATHER_PARAMETERS.WEATHER_SKY_STEADINESS\"<99" 30
  await "\"$DEV.WEATHER_PARAMETERS.WEATHER_SKY_STEADINESS\">0.009" 30
  await "\"$DEV.WEATHER_STATUS.WEATHER_SKY_STEADINESS\"==3 && \"$DEV.WEATHER_STATUS._STATE\"==3 && \"$DEV.WEATHER_STATUS.WEATHER_SQM\"==1"
  # The window and the limits as INDI saves them, the default limits as the README gives them.
  await "\"$DEV.STEADINESS_WINDOW.WINDOW\"==0.5 && \"$DEV.WEATHER_SKY_STEADINESS.MIN_OK\"==0 && \"$DEV.WEATHER_SKY_STEADINESS.MAX_OK\"==0.009"
  grep -q 'STEADINESS_WINDOW' "$WORK/.indi/${DEV}_config.xml" || fail "window not saved"
  ;;

inputs)
  # What a client sends that must not pass, and what the driver shows before a connection.
  export KYRANE_EXTRA_PORTS="cp210x=$WORK/ttyPHOTOMETER"
  start_emulator
  start_server
  await "\"$DEV.CONNECTION.CONNECT\"==0"
  # The zero point is there before a connection (none yet), and the adapter in use switched on.
  await "\"$DEV.ZERO_POINT.ZERO_POINT\"==0"
  set_prop "DEVICE_PORT.PORT=$WORK/ttyPHOTOMETER"
  timeout 15 sh -c 'until indi_getprop -p "$1" -t 5 "$2.SYSTEM_PORTS.*" | grep -qxF "$2.SYSTEM_PORTS.$3=On"; do sleep 0.2; done' \
    - $PORT "$DEV" "$WORK/ttyPHOTOMETER" || fail "the adapter in use is not switched on"
  set_prop "CONNECTION.CONNECT=On"
  await "\"$DEV.CONNECTION.CONNECT\"==1"
  set_prop "WEATHER_UPDATE.PERIOD=1"
  await "\"$DEV.WEATHER_UPDATE.PERIOD\"==1"

  # Numbers that are not finite: refused, nothing changed, nothing saved.
  for bad in "WEATHER_UPDATE.PERIOD=nan" "WEATHER_SQM.MIN_OK;MAX_OK=nan;28.5" \
    "WEATHER_SQM.MIN_OK;MAX_OK=18.5;inf" "STEADINESS_WINDOW.WINDOW=nan" "ZERO_POINT.ZERO_POINT=inf" \
    "ZERO_POINT.ZERO_POINT=nan"; do
    property=${bad%%.*}
    set_prop "$bad"
    await "\"$DEV.$property._STATE\"==3"
    set_prop "CONFIG_PROCESS.CONFIG_SAVE=On"
    await "\"$DEV.CONFIG_PROCESS._STATE\"==1"
  done
  await "\"$DEV.WEATHER_UPDATE.PERIOD\"==1 && \"$DEV.WEATHER_SQM.MIN_OK\"==18.5 && \"$DEV.WEATHER_SQM.MAX_OK\"==28.5 && \"$DEV.STEADINESS_WINDOW.WINDOW\"==90 && \"$DEV.ZERO_POINT.ZERO_POINT\"==0"
  config="$WORK/.indi/${DEV}_config.xml"
  [ -f "$config" ] || fail "no configuration saved"
  if grep -qiE '>[[:space:]]*-?(nan|inf)' "$config"; then fail "a number that is not finite saved: $(cat "$config")"; fi
  [ ! -e "$WORK/KyraneData/stations.ini" ] || fail "a zero point saved: $(cat "$WORK/KyraneData/stations.ini")"

  # The same zero point again writes nothing; 0 is none: today's is taken away.
  stations="$WORK/KyraneData/stations.ini"
  set_prop "ZERO_POINT.ZERO_POINT=31"
  await "\"$DEV.ZERO_POINT.ZERO_POINT\"==31 && \"$DEV.ZERO_POINT._STATE\"==1"
  written=$(stat -c '%i %y' "$stations")
  sleep 1.1 # a second write would show in the time
  set_prop "ZERO_POINT.ZERO_POINT=31"
  get ZERO_POINT.ZERO_POINT > /dev/null # after the set: the driver takes both in turn
  [ "$(stat -c '%i %y' "$stations")" = "$written" ] || fail "the same zero point written again"
  set_prop "ZERO_POINT.ZERO_POINT=0"
  await "\"$DEV.ZERO_POINT.ZERO_POINT\"==0 && \"$DEV.ZERO_POINT._STATE\"==0"
  if grep -q "^zeropoint = $(date -u +%F)" "$stations"; then fail "today's zero point kept"; fi
  await "\"$DEV.WEATHER_STATUS.WEATHER_SQM\"==3"
  [ "$(get SKY_QUALITY.SKY_BRIGHTNESS | tr -d ' ')" = "nan" ] || fail "a brightness without a zero point"
  ;;

cancel)
  # DISCONNECT while the handshake waits for a photometer that does not answer: given up at
  # once, and its time limit passing later changes nothing. A photometer that answers then
  # connects as usual.
  start_emulator --silent
  start_server
  await "\"$DEV.CONNECTION.CONNECT\"==0"
  set_prop "DEVICE_PORT.PORT=$WORK/ttyPHOTOMETER"
  set_prop "CONNECTION.CONNECT=On"
  await "\"$DEV.CONNECTION._STATE\"==2" 5
  set_prop "CONNECTION.DISCONNECT=On"
  await "\"$DEV.CONNECTION.DISCONNECT\"==1 && \"$DEV.CONNECTION._STATE\"==0" 2
  sleep 5 # past the handshake's time limit
  indi_eval -p $PORT -t 5 "\"$DEV.CONNECTION._STATE\"==0 && \"$DEV.CONNECTION.DISCONNECT\"==1" > /dev/null ||
    fail "the handshake given up came back: $(get CONNECTION._STATE)"
  stop_emulator
  start_emulator
  set_prop "CONNECTION.CONNECT=On"
  await "\"$DEV.CONNECTION.CONNECT\"==1 && \"$DEV.CONNECTION._STATE\"==1"
  await "\"$DEV.SKY_QUALITY.SENSOR_COUNTS\"==$LIGHT"
  ;;

*)
  fail "unknown case $CASE"
  ;;
esac
echo "PASS: $CASE"
