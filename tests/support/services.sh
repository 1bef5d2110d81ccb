# Sourced by scripts/test: start_services starts the services that integration tests talk to and
# exports their addresses; stop_services ends them. Needs bash, root (or a user who may run the
# broker from /usr/lib/rabbitmq) and the Debian packages of scripts/install-deps.
#
# RabbitMQ 3.10 with the AMQP 1.0 plugin, bound to 127.0.0.1 only, every port and path private:
#   QLV_TEST_RABBITMQ_AMQP_PORT   plain AMQP port (SASL PLAIN with the user below; no ANONYMOUS)
#   QLV_TEST_RABBITMQ_AMQPS_PORT  AMQP over TLS; server certificate for 127.0.0.1 and localhost
#   QLV_TEST_RABBITMQ_CA          PEM file of the CA that signed that certificate
#   QLV_TEST_RABBITMQ_USER        user name for SASL PLAIN
#   QLV_TEST_RABBITMQ_PASSWORD    its password, random for every run
#   QLV_TEST_RABBITMQ_CTL         command; append "stop" or "start" (returns once the broker is down,
#                                 or listening again), e.g. system("$QLV_TEST_RABBITMQ_CTL stop")
# Tests that use it have a suite name beginning with "RabbitMQ": tests/support/CMakeLists.txt gives them
# the ctest resource lock "rabbitmq", so a test that stops the broker never runs beside another one.
# It accepts addresses such as "/queue/NAME" and refuses "pubsub/..." attaches (amqp:invalid-field).
# Known broker fault: the 3.10 AMQP 1.0 plugin cannot decode an amqp-value body that holds a list (the
# session process crashes and the link is lost), so tests send other bodies (e.g. a string) to it.

qlv_services_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# Prints n TCP ports that are free on 127.0.0.1 right now (held together while chosen, so distinct).
_qlv_free_ports() {
  /usr/bin/python3 - "$1" <<'EOF'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
EOF
}

_qlv_start_rabbitmq() {
  local state
  state=$(mktemp -d /tmp/qlv-rabbitmq-XXXXXX) || return 1
  QLV_RABBITMQ_STATE=$state
  mkdir -p "$state/home" "$state/mnesia" "$state/log" "$state/tls"

  local ports amqp amqps epmd dist
  ports=$(_qlv_free_ports 4) || return 1
  read -r amqp amqps epmd dist <<<"$ports"

  local password
  password=$(openssl rand -hex 16) || return 1

  # CA and server certificate for the amqps listener.
  (
    cd "$state/tls" &&
      printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' >san.ext &&
      openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
        -subj /CN=qlv-test-rabbitmq-ca -keyout ca.key -out ca.pem &&
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost \
        -keyout server.key -out server.csr &&
      openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
        -extfile san.ext -out server.pem
  ) >"$state/log/tls.log" 2>&1 || {
    echo "services: certificate generation failed (see $state/log/tls.log)" >&2
    return 1
  }
  chmod 600 "$state/tls/"*.key

  cat >"$state/env" <<EOF
AMQP_PORT=$amqp
AMQPS_PORT=$amqps
EPMD_PORT=$epmd
DIST_PORT=$dist
NODENAME=qlvtest$amqp@localhost
EOF
  : >"$state/rabbitmq-env.conf"
  echo '[rabbitmq_amqp1_0].' >"$state/enabled_plugins"
  echo '[].' >"$state/advanced.config"
  # Classic (Erlang term) configuration: read without the schema step, which keeps start-up short.
  cat >"$state/rabbitmq.config" <<EOF
[
 {rabbit, [
   {tcp_listeners, [{"127.0.0.1", $amqp}]},
   {ssl_listeners, [{"127.0.0.1", $amqps}]},
   {ssl_options, [{cacertfile, "$state/tls/ca.pem"},
                  {certfile, "$state/tls/server.pem"},
                  {keyfile, "$state/tls/server.key"},
                  {verify, verify_none},
                  {fail_if_no_peer_cert, false}]},
   {default_user, <<"qlv-test">>},
   {default_pass, <<"$password">>},
   {loopback_users, []},
   {auth_mechanisms, ['PLAIN', 'AMQPLAIN']},
   {log, [{file, [{level, warning}]}, {console, [{enabled, false}]}]}
 ]},
 {rabbitmq_amqp1_0, [{default_user, none}]},
 {kernel, [{inet_dist_use_interface, {127,0,0,1}}]}
].
EOF

  local ctl
  ctl="$(printf '%q' "$qlv_services_dir/rabbitmq.sh") $(printf '%q' "$state")"
  local started=$SECONDS
  if ! bash "$qlv_services_dir/rabbitmq.sh" "$state" start; then
    echo "services: RabbitMQ did not start" >&2
    return 1
  fi
  echo "services: RabbitMQ listening on 127.0.0.1:$amqp (amqp) and :$amqps (amqps) after $((SECONDS - started)) s"

  export QLV_TEST_RABBITMQ_AMQP_PORT=$amqp
  export QLV_TEST_RABBITMQ_AMQPS_PORT=$amqps
  export QLV_TEST_RABBITMQ_CA=$state/tls/ca.pem
  export QLV_TEST_RABBITMQ_USER=qlv-test
  export QLV_TEST_RABBITMQ_PASSWORD=$password
  export QLV_TEST_RABBITMQ_CTL="bash $ctl"
}

# Starts every service. A service that fails to start is reported and its variables stay unset, so
# its tests fail (QLV_REQUIRE_SERVICES=1) or skip instead of the whole run stopping here.
start_services() {
  _qlv_start_rabbitmq || echo "services: continuing without RabbitMQ" >&2
  return 0
}

stop_services() {
  if [ -n "${QLV_RABBITMQ_STATE:-}" ] && [ -d "$QLV_RABBITMQ_STATE" ]; then
    bash "$qlv_services_dir/rabbitmq.sh" "$QLV_RABBITMQ_STATE" kill || true
    rm -rf "$QLV_RABBITMQ_STATE"
  fi
  unset QLV_RABBITMQ_STATE QLV_TEST_RABBITMQ_AMQP_PORT QLV_TEST_RABBITMQ_AMQPS_PORT QLV_TEST_RABBITMQ_CA \
    QLV_TEST_RABBITMQ_USER QLV_TEST_RABBITMQ_PASSWORD QLV_TEST_RABBITMQ_CTL
  return 0
}
