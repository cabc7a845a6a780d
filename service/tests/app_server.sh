#!/bin/sh
# A stand-in for the application server, driven by the service's command lines.
#   app_server.sh start <conf-folder> <success|fail|none|die> [delay]
#     records its pid, waits [delay] seconds, writes the marker ("fail" writes
#     state-fail and ends; "die" ends at once after the delay), then runs until
#     "stop" asks it to end.
#   app_server.sh stop <conf-folder>
set -u
conf=$2
case "$1" in
start)
  echo $$ > "$conf/server.pid"
  echo "started $*" >> "$conf/server.log"
  if [ $# -ge 4 ]; then sleep "$4"; fi
  case "$3" in
    success) : > "$conf/state-success" ;;
    fail) : > "$conf/state-fail"; exit 1 ;;
    die) echo "died" >> "$conf/server.log"; exit 3 ;;
  esac
  while [ ! -f "$conf/server.stop" ]; do sleep 0.02; done
  rm -f "$conf/server.stop"
  echo "stopped" >> "$conf/server.log"
  ;;
stop)
  echo "stop command" >> "$conf/server.log"
  : > "$conf/server.stop"
  ;;
esac
exit 0
