#!/bin/bash
# Files per second through the agents' send_files: two instances (tessmark-ipc) in namespaces
# A and B on a bridge made and removed here, A hosting, B joined, and the file member driver
# in C, which takes delivered files in; an agent on A (the published MCP client) sends COUNT
# files of 4 KiB to C in batches of 100, each batch followed with get_transfer until C has
# confirmed every file. Root only.
# Usage: agent_files_bench.sh BUILD_DIR [COUNT]
set -euo pipefail
BUILD=${1:?build directory}; COUNT=${2:-1000}
SRC=$(cd "$(dirname "$0")/../.." && pwd)
. "$(dirname "$0")/netns_bridge.sh" 77
IPC="$BUILD/src/main/tessmark-ipc"

start() {  # start NAME NAMESPACE
  local home="$D/$1"
  mkdir -p "$home"; mkfifo "$D/in-$1"; sleep 100000 > "$D/in-$1" & PIDS+=($!)
  ip netns exec "$2" env HOME="$home" XDG_DATA_HOME="$home/data" XDG_STATE_HOME="$home/state" \
    XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" \
    "$IPC" < "$D/in-$1" > "$D/$1.out" 2> "$D/$1.err" &
  PIDS+=($!)
}
NEXT=1
call() {  # call NAME CMD ARGS -> the "ok" value
  local id=$NEXT; NEXT=$((NEXT + 1))
  echo "{\"id\":$id,\"cmd\":\"$2\",\"args\":$3}" > "$D/in-$1"
  for _ in $(seq 600); do
    local line; line=$(grep -m1 "^{\"id\":$id," "$D/$1.out" || true)
    if [ -n "$line" ]; then echo "$line" | jq -ce '.ok' || { echo "$2: $line" >&2; exit 1; }; return; fi
    sleep 0.1
  done
  echo "no answer to $2" >&2; exit 1
}

start a $A; start b $B
call a set_lan_sync_enabled '{"enabled":true}' > /dev/null
call b set_lan_sync_enabled '{"enabled":true}' > /dev/null
LINK=$(call a start_lan_sync '{"deviceName":"Device A","intervalSeconds":3}' | jq -r .invitation)
call b join_lan_sync "{\"invitation\":\"$LINK\",\"deviceName\":\"Device B\"}" > /dev/null
printf '%s' "$LINK" > "$D/link"; mkfifo "$D/in-c"; sleep 100000 > "$D/in-c" & PIDS+=($!)
ip netns exec $C "$BUILD/tests/lan_sync/lan_file_member_driver" --link-file "$D/link" --name C --lan-folder "$D/lan-c" \
  < "$D/in-c" > "$D/c.out" &
PIDS+=($!)
for _ in $(seq 300); do grep -q '"event":"joined"' "$D/c.out" && break; sleep 0.1; done
CID=$(grep '"event":"joined"' "$D/c.out" | jq -r .peerId)
for _ in $(seq 300); do [ "$(call a get_lan_sync_status '{}' | jq '.peers | length')" = 3 ] && break; sleep 0.2; done
mkdir -p "$D/a/outbox"
for i in $(seq 0 $((COUNT - 1))); do head -c 4096 /dev/urandom > "$D/a/outbox/f$i.bin"; done
call a configure_device_transfer_ai "{\"enabled\":true,\"port\":19422,\"permissions\":{\"transfer\":true},\"allowedFolders\":[\"$D/a/outbox\"]}" > /dev/null
TOKEN=$(call a get_device_transfer_ai_config '{}' | jq -r '.mcpServers.tessmark.headers.Authorization' | sed 's/^Bearer //')

# The plan: each batch of 100 queued, then followed until the hub holds all of it.
python3 - "$D/a/outbox" "$COUNT" "$CID" > "$D/plan.json" <<'EOF'
import json, sys
folder, count, target = sys.argv[1], int(sys.argv[2]), sys.argv[3]
plan = []
for b in range(0, count, 100):
    paths = [f"{folder}/f{i}.bin" for i in range(b, min(b + 100, count))]
    plan.append({"name": "send_files", "arguments": {"requestId": f"bench-{b}", "paths": paths,
                                                    "target": {"mode": "selected", "deviceIds": [target]}}})
    plan.append({"name": "get_transfer", "arguments": {"requestId": f"bench-{b}"},
                 "until": {"status": ["complete", "failed", "cancelled"]}, "pollMs": 50, "timeoutMs": 300000})
print(json.dumps(plan))
EOF
START=$(date +%s.%N)
ip netns exec $A node "$SRC/tests/automation/tools/transfer_agent.mjs" http://127.0.0.1:19422/mcp "$TOKEN" "$D/plan.json" > "$D/report.json"
END=$(date +%s.%N)
jq -e '.failure == null' "$D/report.json" > /dev/null || { jq -c .failure "$D/report.json"; exit 1; }
DONE=$(jq '[.calls[] | select(.name == "get_transfer") | .result.structuredContent.files[]
            | select(.progress.phase == "complete")] | length' "$D/report.json")
POLLS=$(jq '[.calls[] | select(.name == "get_transfer") | .polls] | add' "$D/report.json")
awk -v n="$COUNT" -v done="$DONE" -v polls="$POLLS" -v s="$START" -v e="$END" 'BEGIN {
  printf "files: %d of 4 KiB, confirmed by C: %d\n", n, done
  printf "agent run (connect, %d send_files, %d get_transfer calls): %.2f s, %.0f files/s\n", n / 100, polls, e - s, n / (e - s)
}'
