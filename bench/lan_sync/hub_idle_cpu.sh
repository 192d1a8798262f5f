#!/bin/bash
# Idle CPU of a hosting device (the hub driver) with two members that only send heartbeats
# (the independent peer), in network namespaces made and removed here. Root only.
# Usage: hub_idle_cpu.sh BUILD_DIR [SECONDS]
set -euo pipefail
BUILD=${1:?build directory}; SECONDS_IDLE=${2:-30}
PEER=$(dirname "$0")/../../../shared/tools/lan-peer/lanpeer.py
. "$(dirname "$0")/netns_bridge.sh" 71
cat > "$D/labels.json" <<'JSON'
{"kdf":"tessmark-lan-kdf1","role_header":"tessmark-header-auth1","role_request":"tessmark-client-request-1",
 "role_response":"tessmark-server-response-1","greeting":"tessmark-lan-greeting-label-v0015",
 "frame":"tessmark-lan-frame-header-label-v0015","room":"tessmark-room-label-v0001",
 "pair_commit":"tessmark-pairing-commitment-label-v00002","pair_key":"tessmark-pairing-key-label-v0002",
 "pair_code":"tessmark-pairing-code-label-v2"}
JSON
mkfifo "$D/in"
sleep 100000 > "$D/in" & PIDS+=($!)
ip netns exec $A "$BUILD/tests/lan_sync/lan_hub_driver" --link-file "$D/link" --interval 5 < "$D/in" > "$D/hub.out" &
HUB=$!; PIDS+=($HUB)
for _ in $(seq 100); do [ -s "$D/link" ] && break; sleep 0.1; done
for n in $B $C; do
  ip netns exec $n /usr/bin/python3 "$PEER" join "$(cat "$D/link")" --heartbeats 1000 --heartbeat-every 5 \
    --labels "$D/labels.json" > /dev/null &
  PIDS+=($!)
done
sleep 5
ticks() { awk '{print $14 + $15}' /proc/$HUB/stat; }
start=$(ticks); sleep "$SECONDS_IDLE"; end=$(ticks)
hz=$(getconf CLK_TCK)
echo "hub with 2 members: $(( (end - start) * 1000 / hz )) ms CPU in ${SECONDS_IDLE} s" \
     "($(awk -v t=$((end - start)) -v hz="$hz" -v s="$SECONDS_IDLE" 'BEGIN{printf "%.2f", 100 * t / hz / s}') % of a core)"
echo "threads: $(ls /proc/$HUB/task | wc -l); members seen: $(grep -c '"peers":\[' "$D/hub.out")"
