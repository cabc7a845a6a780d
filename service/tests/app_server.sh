#!/bin/sh
# A stand-in for the application server, driven by the service's command lines.
#   app_server.sh start <conf-folder> <mode> [delay]
#     records its pid in server.pid, waits [delay] seconds, then by <mode>:
#       success    writes state-success and runs until "stop" asks it to end
#       none       writes no marker and runs until "stop" asks it to end
#       fail       writes state-fail and ends
#       fail-stay  writes state-fail and runs until "stop" asks it to end
#       die        ends at once
#       stubborn   writes state-success, then ignores "stop" and SIGTERM
#       daemon     starts a copy of itself in a session of its own (which
#                  records its pid in daemon.pid, writes state-success and runs
#                  until "stop" asks it to end) and ends at once
#   app_server.sh stop <conf-folder>
set -u
conf=$2
serve() {
  while [ ! -f "$conf/server.stop" ]; do sleep 0.02; done
  rm -f "$conf/server.stop"
  echo "stopped" >> "$conf/server.log"
}
case "$1" in
start)
  if [ "$3" = daemon-child ]; then
    echo $$ > "$conf/daemon.pid"
  else
    echo $$ > "$conf/server.pid"
    echo "started $*" >> "$conf/server.log"
  fi
  if [ $# -ge 4 ]; then sleep "$4"; fi
  case "$3" in
    success|daemon-child) : > "$conf/state-success"; serve ;;
    none) serve ;;
    fail) : > "$conf/state-fail"; exit 1 ;;
    fail-stay) : > "$conf/state-fail"; serve ;;
    die) echo "died" >> "$conf/server.log"; exit 3 ;;
    stubborn)
      trap '' TERM
      : > "$conf/state-success"
      while :; do sleep 0.02; done ;;
    daemon)
      setsid "$0" start "$conf" daemon-child </dev/null >/dev/null 2>&1 &
      exit 0 ;;
  esac
  ;;
stop)
  echo "stop command" >> "$conf/server.log"
  : > "$conf/server.stop"
  ;;
esac
exit 0
