#!/usr/bin/env bash
# Starts the devcp program on a free loopback port and checks what a person sees: the pins
# printed at start (each the SPKI digest openssl computes for the saved certificate), a 401
# for a request without a token, a second devcp refused on the same port, invalid ports
# refused, a warning for an address beyond loopback, and a clean stop.
set -euo pipefail
devcp=$1
dir=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

"$devcp" --help >"$dir/help.txt" 2>&1
grep -q -- "-listen" "$dir/help.txt"
grep -q "by default 127.0.0.1:8443" "$dir/help.txt"

# refused <what the error says> <devcp arguments...>: devcp ends at once with that error.
refused() {
  local want=$1 rc=0
  shift
  timeout 10 "$devcp" "$@" --cert-dir "$dir/certs" >"$dir/refused.txt" 2>&1 || rc=$?
  if [ "$rc" = 0 ] || [ "$rc" = 124 ] || ! grep -qF -- "$want" "$dir/refused.txt" ||
    grep -q "devcp listening" "$dir/refused.txt"; then
    echo "devcp $*: want a refusal with: $want (exit $rc)"
    cat "$dir/refused.txt"
    exit 1
  fi
}
refused 'invalid port "99999"' --listen 127.0.0.1:99999
refused 'invalid port "abc"' --listen 127.0.0.1:abc
refused 'invalid port ""' --listen 127.0.0.1:
refused 'want HOST:PORT' --listen 8443
# A documentation address that no machine has: the warning comes before the bind fails.
refused 'warning: listening on 192.0.2.1, beyond loopback' --listen 192.0.2.1:0
# The failure mode is set over the configuration answer, which must then be an object.
echo '[1]' >"$dir/list.json"
refused 'devcp: --dns-failure-mode: the configuration answer is no JSON object' --listen 127.0.0.1:0 \
  --config "$dir/list.json" --dns-failure-mode strict

"$devcp" --listen 127.0.0.1:0 --cert-dir "$dir/certs" >"$dir/out.txt" 2>&1 &
pid=$!
for _ in $(seq 1 200); do
  grep -q "leaf pin:" "$dir/out.txt" 2>/dev/null && break
  sleep 0.05
done
cat "$dir/out.txt"
url=$(sed -n 's/^devcp listening on //p' "$dir/out.txt")
[ -n "$url" ]

spki() { openssl x509 -pubkey -noout -in "$1" | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64; }
for cert in root intermediate leaf; do
  want="sha256/$(spki "$dir/certs/$cert.pem")"
  grep -q "^$cert pin: *$want\$" "$dir/out.txt" || { echo "pin of $cert is not $want"; exit 1; }
done

refused "cannot listen on 127.0.0.1:${url##*:}: Address already in use" --listen "127.0.0.1:${url##*:}"
grep -q "warning" "$dir/out.txt" && { echo "a loopback devcp warned"; exit 1; }

code=$(curl -s -o /dev/null -w '%{http_code}' --cacert "$dir/certs/root.pem" "$url/v1/agent/config?agent_id=x")
[ "$code" = 401 ] || { echo "want 401 without a token, got $code"; exit 1; }

kill -TERM "$pid"
wait "$pid"
pid=""

# A registration runs the --on-register program with the agent's values in its arguments.
if "$devcp" --on-register true -- "{public_kee}" >"$dir/bad.txt" 2>&1; then echo "an unknown placeholder was accepted"; exit 1; fi
grep -q "unknown placeholder" "$dir/bad.txt"
"$devcp" --listen 127.0.0.1:0 --cert-dir "$dir/certs" --on-register touch -- "$dir/registered-{agent_id}-{tunnel_ip}" \
  >"$dir/out2.txt" 2>&1 &
pid=$!
for _ in $(seq 1 200); do
  grep -q "leaf pin:" "$dir/out2.txt" 2>/dev/null && break
  sleep 0.05
done
url=$(sed -n 's/^devcp listening on //p' "$dir/out2.txt")
post() { curl -s --cacert "$dir/certs/root.pem" -H 'Content-Type: application/json' "$@"; }
token=$(post -d '{"token":"devcp-enroll","hostname":"h"}' "$url/v1/agent/auth/token" | sed -n 's/.*"auth_token":"\([^"]*\)".*/\1/p')
[ -n "$token" ] || { echo "no token from the enrolment"; exit 1; }
key=$(head -c 32 /dev/urandom | base64)
post -H "Authorization: Bearer $token" -d "{\"hostname\":\"h\",\"public_wg_key\":\"$key\"}" "$url/v1/agent/register" >"$dir/reg.json"
ip=$(sed -n 's/.*"tunnel_cidr":"\([^"/]*\)\/.*/\1/p' "$dir/reg.json")
id=$(sed -n 's/.*"agent_id":"\([^"]*\)".*/\1/p' "$dir/reg.json")
[ -e "$dir/registered-$id-$ip" ] || { echo "no registration file for $id $ip: $(ls "$dir")"; cat "$dir/reg.json"; exit 1; }
kill -TERM "$pid"
wait "$pid"
pid=""

# Farway regions from flags: the configuration opts the device in over every region's PoP,
# credentials come from the first region unless one is asked for, and the routing rule names
# the first region.
refused 'farway region: endpoint is required' --listen 127.0.0.1:0 --farway-region name=a,pop=p,public_key=k,tunnel_prefix=10.1.0
refused 'want three octets' --listen 127.0.0.1:0 \
  --farway-region name=a,pop=p,endpoint=127.0.0.1:1,public_key=k,tunnel_prefix=10.1
refused 'needs at least one --farway-region' --listen 127.0.0.1:0 --farway-opt-in
gwkey=$(head -c 32 /dev/urandom | base64)
"$devcp" --listen 127.0.0.1:0 --cert-dir "$dir/certs" --farway-opt-in \
  --farway-region "name=eu-central,pop=pop-eu-1,endpoint=127.0.0.1:51901,public_key=$gwkey,tunnel_prefix=10.201.0" \
  --farway-region "name=us-east,pop=pop-us-1,endpoint=127.0.0.1:51902,public_key=$gwkey,tunnel_prefix=10.202.0" \
  >"$dir/out3.txt" 2>&1 &
pid=$!
# listening <output file>: devcp's address once it printed its pins (bounded wait).
listening() {
  local n
  for n in $(seq 1 200); do grep -q "leaf pin:" "$1" 2>/dev/null && break; sleep 0.05; done
  sed -n 's/^devcp listening on //p' "$1"
}
url=$(listening "$dir/out3.txt")
[ -n "$url" ] || { echo "devcp with Farway regions did not start:"; cat "$dir/out3.txt"; exit 1; }
auth="Authorization: Bearer $(post -d '{"token":"devcp-enroll","hostname":"h"}' "$url/v1/agent/auth/token" |
  sed -n 's/.*"auth_token":"\([^"]*\)".*/\1/p')"
curl -s --cacert "$dir/certs/root.pem" -H "$auth" "$url/v1/agent/config?agent_id=x" >"$dir/config.json"
grep -q '"allowed_public_pop_ids":\["pop-eu-1","pop-us-1"\]' "$dir/config.json" ||
  { echo "no opt-in exit policy:"; cat "$dir/config.json"; exit 1; }
post -H "$auth" -d '{"posture":{},"region_hint":""}' "$url/v1/agent/kelvo-farway/credentials" >"$dir/cred.json"
grep -q '"pop_region":"eu-central"' "$dir/cred.json" || { echo "credentials not from the first region:"; cat "$dir/cred.json"; exit 1; }
post -H "$auth" -d '{"posture":{},"new_region":"us-east"}' "$url/v1/agent/kelvo-farway/credentials/region-switch" >"$dir/switch.json"
grep -q '"endpoint_host_port":"127.0.0.1:51902"' "$dir/switch.json" || { echo "switch not to us-east:"; cat "$dir/switch.json"; exit 1; }
curl -s --cacert "$dir/certs/root.pem" -H "$auth" "$url/v1/agent/kelvo-farway/desired-region" >"$dir/desired.json"
grep -q '"region":"eu-central"' "$dir/desired.json" || { echo "desired region not the first:"; cat "$dir/desired.json"; exit 1; }
kill -TERM "$pid"
wait "$pid"
pid=""
echo "3 passed, 0 failed"
