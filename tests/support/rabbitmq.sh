#!/usr/bin/env bash
# Controls the private RabbitMQ test broker whose state lives in STATE_DIR (prepared by services.sh):
#   rabbitmq.sh STATE_DIR start   start the broker and wait until both listeners accept connections
#   rabbitmq.sh STATE_DIR stop    stop it and wait until it has exited
#   rabbitmq.sh STATE_DIR kill    stop it and also the private epmd (end of the test run)
# The broker runs as the calling user (root in CI) straight from /usr/lib/rabbitmq, never as the
# system service, with every path, port and node name private to STATE_DIR.
set -euo pipefail

state=${1:?state directory}
cmd=${2:?start, stop or kill}
# shellcheck source=/dev/null
source "$state/env"

export HOME=$state/home
export RABBITMQ_MNESIA_BASE=$state/mnesia
export RABBITMQ_LOG_BASE=$state/log
export RABBITMQ_NODE_PORT=$AMQP_PORT
export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
export RABBITMQ_DIST_PORT=$DIST_PORT
export RABBITMQ_NODENAME=$NODENAME
export RABBITMQ_CONFIG_FILE=$state/rabbitmq.config
export RABBITMQ_ADVANCED_CONFIG_FILE=$state/advanced.config
export RABBITMQ_ENABLED_PLUGINS_FILE=$state/enabled_plugins
export RABBITMQ_CONF_ENV_FILE=$state/rabbitmq-env.conf
export RABBITMQ_PID_FILE=$state/rabbitmq.pid
export RABBITMQ_USE_LONGNAME=false
export ERL_EPMD_PORT=$EPMD_PORT
export ERL_EPMD_ADDRESS=127.0.0.1

listening() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

wait_for() {  # wait_for SECONDS CONDITION...
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    if [ $SECONDS -ge $deadline ]; then return 1; fi
    sleep 0.1
  done
}

broker_pid() {
  [ -s "$state/server.pid" ] && kill -0 "$(cat "$state/server.pid")" 2>/dev/null && cat "$state/server.pid"
}

both_listening() { listening "$AMQP_PORT" && listening "$AMQPS_PORT"; }
none_listening() { ! listening "$AMQP_PORT" && ! listening "$AMQPS_PORT"; }

start() {
  if broker_pid >/dev/null; then
    wait_for 60 both_listening
    return
  fi
  # setsid: the broker and its Erlang VM form a process group of their own that stop can end.
  setsid /usr/lib/rabbitmq/bin/rabbitmq-server >>"$state/log/console.log" 2>&1 </dev/null &
  echo $! >"$state/server.pid"
  if ! wait_for 60 both_listening; then
    echo "rabbitmq did not start; see $state/log" >&2
    tail -n 30 "$state/log/console.log" >&2 || true
    return 1
  fi
}

stop() {
  local pid
  pid=$(broker_pid) || return 0
  # The wrapper script turns TERM into an orderly shutdown of the VM.
  kill -TERM -- "-$pid" 2>/dev/null || true
  if ! wait_for 30 eval '! kill -0 '"$pid"' 2>/dev/null'; then
    kill -KILL -- "-$pid" 2>/dev/null || true
  fi
  wait_for 10 none_listening || true
  rm -f "$state/server.pid"
}

case $cmd in
  start) start ;;
  stop) stop ;;
  kill)
    stop
    /usr/lib/erlang/erts-*/bin/epmd -port "$EPMD_PORT" -kill >/dev/null 2>&1 ||
      epmd -port "$EPMD_PORT" -kill >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: $0 STATE_DIR start|stop|kill" >&2
    exit 2
    ;;
esac
